// A process starved of CPU on purpose: every thread of it, and every thread started from then on,
// confined to one CPU that spinning threads share with them, so that the library's threads run
// late and in short slices, as on a hub's cores shared with other work. For tests of what must
// hold however little CPU the service gets; restored as it goes.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace stress {

class StarvedCpu {
  public:
    explicit StarvedCpu(int spinners = 2) {
        CPU_ZERO(&mWas);
        if (::sched_getaffinity(0, sizeof(mWas), &mWas) != 0) {
            return;
        }
        int last = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            last = CPU_ISSET(cpu, &mWas) ? cpu : last;
        }
        if (last < 0) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last, &one);
        mOn = all_threads(one);
        for (int i = 0; i < spinners && mOn; ++i) {
            mSpinners.emplace_back([this] {
                while (!mStop.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~StarvedCpu() {
        mStop = true;
        for (auto& t : mSpinners) {
            t.join();
        }
        if (mOn) {
            (void)all_threads(mWas);
        }
    }
    StarvedCpu(const StarvedCpu&) = delete;
    StarvedCpu& operator=(const StarvedCpu&) = delete;

    // False when the process could not be confined (nothing is starved then).
    bool on() const { return mOn; }

  private:
    static bool all_threads(const cpu_set_t& set) {
        DIR* dir = ::opendir("/proc/self/task");
        if (dir == nullptr) {
            return false;
        }
        bool all = ::sched_setaffinity(0, sizeof(set), &set) == 0;
        while (const dirent* e = ::readdir(dir)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
            // a thread that has just ended cannot be moved, and needs not be
            if (tid > 0 && ::sched_setaffinity(tid, sizeof(set), &set) != 0 && errno != ESRCH) {
                all = false;
            }
        }
        ::closedir(dir);
        return all;
    }

    cpu_set_t mWas;
    bool mOn = false;
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mSpinners;
};

}  // namespace stress
