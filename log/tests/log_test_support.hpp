// Test fixtures for the logging library: an instrumented sink, owned shared-memory segments and
// message queues that are removed afterwards.
#pragma once

#include <mqueue.h>
#include <sys/mman.h>

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/sinks/velm_log_base_sink.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "velm_test/test_support.hpp"

namespace velm_log_test {

using namespace Velmora::Log;

// Records every trace it is given; can be told to throw, and counts its hook calls.
class TestSink : public BaseSink {
  public:
    bool sink(const RuntimeTrace& trace) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mThrowNext) {
            mThrowNext = false;
            throw std::runtime_error("sink failure");
        }
        mTraces.push_back(trace);
        return mResult;
    }
    void load_config() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mHooks.push_back("load_config:" + bound_name_());
    }

    std::vector<RuntimeTrace> traces() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTraces;
    }
    std::vector<std::string> hooks() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHooks;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mTraces.clear();
    }
    void throw_next() {
        std::lock_guard<std::mutex> lock(mMutex);
        mThrowNext = true;
    }
    void set_result(bool result) {
        std::lock_guard<std::mutex> lock(mMutex);
        mResult = result;
    }
    std::function<void()> onInit;  // runs inside init(), e.g. to make binding fail

  protected:
    void init() override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mHooks.push_back("init:" + bound_name_());
        }
        if (onInit) {
            onInit();
        }
    }

  private:
    std::string bound_name_() const {
        auto meta = get_logger_meta().lock();
        return meta ? meta->get_logger_name() : std::string("<none>");
    }

    mutable std::mutex mMutex;
    std::vector<RuntimeTrace> mTraces;
    std::vector<std::string> mHooks;
    bool mThrowNext = false;
    bool mResult = true;
};

// A settings segment this test owns: mapped read-write, removed from the system at the end.
class ScopedSegment {
  public:
    explicit ScopedSegment(std::string name)
        : mName(std::move(name)),
          mShm(mName, std::ios_base::in | std::ios_base::out, static_cast<IpcPermMode>(0660)) {}
    ~ScopedSegment() { ::shm_unlink(mName.c_str()); }
    ClearableLogConfiguration& data() { return mShm.get_data(); }
    const std::string& name() const { return mName; }

    // A written record: layout version stored, nothing set.
    ClearableLogConfiguration& reset_valid() {
        data() = ClearableLogConfiguration{};
        data().refresh_spec_version();
        return data();
    }

  private:
    std::string mName;
    IpcSharedMemory<ClearableLogConfiguration> mShm;
};

// The individual segment of a logger name, pinned to "debug, no flush" so the test does not
// depend on what the global segment holds at the moment.
class LoggerSegment : public ScopedSegment {
  public:
    explicit LoggerSegment(const std::string& loggerName)
        : ScopedSegment(assemble_shm_individual_config_name(loggerName)) {
        reset_valid().set_trace_level(TraceLevel::debug);
        data().set_flush_level(TraceLevel::off);
    }
};

// A message queue this test creates and removes.
class ScopedQueue {
  public:
    ScopedQueue(std::string name, long maxMessages, long messageSize) : mName(std::move(name)) {
        mq_attr attr{};
        attr.mq_maxmsg = maxMessages;
        attr.mq_msgsize = messageSize;
        mQueue = ::mq_open(mName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
        if (mQueue == static_cast<mqd_t>(-1)) {
            throw std::runtime_error("cannot create test queue " + mName);
        }
        mSize = messageSize;
    }
    ~ScopedQueue() {
        ::mq_close(mQueue);
        ::mq_unlink(mName.c_str());
    }
    const std::string& name() const { return mName; }
    mqd_t fd() const { return mQueue; }

    // Takes one message, waiting at most `ms`; false when none came.
    bool receive(std::string& out, long ms) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += (ms % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        std::string buf(static_cast<std::size_t>(mSize), '\0');
        ssize_t n = ::mq_timedreceive(mQueue, buf.data(), buf.size(), nullptr, &deadline);
        if (n < 0) {
            return false;
        }
        out.assign(buf.data(), static_cast<std::size_t>(n));
        return true;
    }
    long current_messages() const {
        mq_attr attr{};
        ::mq_getattr(mQueue, &attr);
        return attr.mq_curmsgs;
    }

  private:
    std::string mName;
    mqd_t mQueue;
    long mSize = 0;
};

}  // namespace velm_log_test
