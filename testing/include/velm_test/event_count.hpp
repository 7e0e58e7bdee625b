// A count that other threads raise and one thread waits on (instead of sleeping): events seen,
// requests received. Header-only, for tests and benchmarks alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velm_test {

class EventCount {
  public:
    void add(long n = 1) {
        std::lock_guard<std::mutex> lock(mLock);
        mCount += n;
        mChanged.notify_all();
    }
    // True once the count reached `target`, false when the time-out came first.
    bool wait_for(long target, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mCount >= target; });
    }
    long get() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCount;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    long mCount = 0;
};

}  // namespace velm_test
