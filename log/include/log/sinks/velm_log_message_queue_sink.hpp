// MessageQueueSink: sends each record, serialised, as one message to a POSIX message queue
// (the log daemon's). The queue is opened at the first record and reopened after a failed send.
//
// Opening (and the close after a failure) is serialised by mOpenMutex, so a record whose open
// would lose a race with another thread waits for that open and is still sent. Sends run
// unlocked. mOpenState packs the open generation with a ready bit (odd = ready), so a thread
// whose send failed closes only the descriptor it sent on, never one another thread reopened.
#pragma once

#include <atomic>
#include <cstdint>
#include <ios>
#include <mutex>
#include <string>
#include <utility>

#include "log/sinks/velm_log_base_sink.hpp"
#include "log/utility/velm_log_ipc_message_queue.hpp"

namespace Velmora::Log {

class MessageQueueSink : public BaseSink {
  public:
    MessageQueueSink(std::string mqName, long timeout)
        : mMessageQueName(std::move(mqName)), mMessageQueSendTimeout(timeout) {}

    bool sink(const RuntimeTrace& trace) override {
        std::uint64_t generation = 0;
        if (!ensure_open_(generation)) {
            return false;
        }
        const bool ret = mMessageQue.send(trace.serialize(), mMessageQueSendTimeout);
        if (!ret) {
            close_if_current_(generation);
        }
        return ret;
    }

  private:
    bool ensure_open_(std::uint64_t& generation) {
        generation = mOpenState.load(std::memory_order_acquire);
        if ((generation & 1U) != 0) {
            return true;
        }
        std::lock_guard<std::mutex> lock(mOpenMutex);
        generation = mOpenState.load(std::memory_order_relaxed);
        if ((generation & 1U) != 0) {
            return true;
        }
        try {
            mMessageQue.open(mMessageQueName, std::ios_base::out, true);
        } catch (...) {
            return false;  // the queue is not there (yet); the next record tries again
        }
        generation += 1;
        mOpenState.store(generation, std::memory_order_release);
        return true;
    }

    void close_if_current_(std::uint64_t generation) {
        std::lock_guard<std::mutex> lock(mOpenMutex);
        if (mOpenState.load(std::memory_order_relaxed) == generation) {
            mMessageQue.close();
            mOpenState.store(generation + 1, std::memory_order_release);
        }
    }

    std::string mMessageQueName;
    std::int64_t mMessageQueSendTimeout;
    IpcMsgQueueWrite mMessageQue;
    std::mutex mOpenMutex;
    std::atomic<std::uint64_t> mOpenState{0};
};

}  // namespace Velmora::Log
