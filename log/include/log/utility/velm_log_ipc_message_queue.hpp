// BaseIpcMsgQueue / IpcMsgQueueWrite: own one descriptor of an existing POSIX message queue.
//
// The open state is one atomic with three values: closed, opening (the flag is taken but the
// descriptor is not stored yet) and open. is_open() reports true from the moment an open starts;
// close() acts only on "open", so a close that overlaps another thread's open closes nothing.
// Sends take no lock: the kernel's send calls are safe on one descriptor from several threads.
#pragma once

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ios>
#include <stdexcept>
#include <string>
#include <system_error>

#include "log/utility/velm_log_ipc_permission_mode.hpp"

namespace Velmora::Log {

class BaseIpcMsgQueue {
  public:
    static constexpr std::int64_t BLOCK_TIMEOUT_INFINITE = -1;

    BaseIpcMsgQueue() = default;
    BaseIpcMsgQueue(const std::string& name, std::ios_base::openmode oMode, bool isBlocking) {
        open(name, oMode, isBlocking);
    }
    // Creates the queue when it is missing, with this capacity, message size and mode.
    BaseIpcMsgQueue(const std::string& name, std::ios_base::openmode oMode, long maxMessages,
                    long messageSize, IpcPermMode perm, bool isBlocking) {
        open(name, oMode, maxMessages, messageSize, perm, isBlocking);
    }
    virtual ~BaseIpcMsgQueue() { close(); }

    BaseIpcMsgQueue(const BaseIpcMsgQueue&) = delete;
    BaseIpcMsgQueue& operator=(const BaseIpcMsgQueue&) = delete;
    BaseIpcMsgQueue(BaseIpcMsgQueue&&) = delete;
    BaseIpcMsgQueue& operator=(BaseIpcMsgQueue&&) = delete;

    // Opens an existing queue; never creates one.
    void open(const std::string& name, std::ios_base::openmode oMode, bool isBlocking) {
        open_(name, convert_open_flag_(oMode, isBlocking), nullptr, 0, isBlocking);
    }

    // Opens the queue, creating it with these attributes and exactly this mode when missing.
    void open(const std::string& name, std::ios_base::openmode oMode, long maxMessages,
              long messageSize, IpcPermMode perm, bool isBlocking) {
        mq_attr attr{};
        attr.mq_maxmsg = maxMessages;
        attr.mq_msgsize = messageSize;
        open_(name, convert_open_flag_(oMode, isBlocking) | O_CREAT, &attr,
              static_cast<mode_t>(to_mode_bits(perm)), isBlocking);
    }

    void close() noexcept {
        int expected = OPEN;
        if (mIsOpen.compare_exchange_strong(expected, CLOSED)) {
            (void)::mq_close(mMessageQue.load());
        }
    }

    bool is_open() const noexcept { return mIsOpen.load() != CLOSED; }

    // Removes the queue's name from the system (the queue lives on while descriptors remain).
    bool unlink() const noexcept { return !mName.empty() && ::mq_unlink(mName.c_str()) == 0; }

    // The attributes of the open queue; all zero when it cannot be read.
    mq_attr get_attribute() const noexcept {
        mq_attr attr{};
        if (mIsOpen.load() != OPEN || ::mq_getattr(mMessageQue.load(), &attr) != 0) {
            attr = mq_attr{};
        }
        return attr;
    }

  protected:
    bool is_fully_open_() const noexcept { return mIsOpen.load() == OPEN; }
    mqd_t get_message_queue() const noexcept { return mMessageQue.load(); }
    bool is_blocking() const noexcept { return mIsBlocking.load(); }

    static timespec calculate_timeout_abs(long timeoutMs) {
        constexpr long SEC_TO_UNIT_MS = 1000;
        constexpr long MS_TO_UNIT_NS = 1000000;
        constexpr long SEC_TO_UNIT_NS = 1000000000;
        const long TIMEOUT_SEC = timeoutMs / SEC_TO_UNIT_MS;
        const long TIMEOUT_NS = (timeoutMs % SEC_TO_UNIT_MS) * MS_TO_UNIT_NS;
        timespec now{};
        if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
            throw std::runtime_error("Fails to get current timespec.");
        }
        now.tv_sec += TIMEOUT_SEC;
        now.tv_nsec += TIMEOUT_NS;
        if (now.tv_nsec > SEC_TO_UNIT_NS - 1) {
            now.tv_sec += 1;
            now.tv_nsec -= SEC_TO_UNIT_NS;
        }
        return now;
    }

  private:
    enum : int { CLOSED = 0, OPENING = 1, OPEN = 2 };

    static int convert_open_flag_(std::ios_base::openmode oMode, bool isBlocking) {
        int flags = isBlocking ? 0 : O_NONBLOCK;
        const bool in = (oMode & std::ios_base::in) != 0;
        const bool out = (oMode & std::ios_base::out) != 0;
        if (in && out) {
            flags |= O_RDWR;
        } else if (out) {
            flags |= O_WRONLY;
        } else {
            flags |= O_RDONLY;
        }
        return flags;
    }

    void open_(const std::string& name, int flags, mq_attr* attr, mode_t mode, bool isBlocking) {
        int expected = CLOSED;
        if (!mIsOpen.compare_exchange_strong(expected, OPENING)) {
            throw std::system_error(EBUSY, std::generic_category(),
                                    "A message queue is already opened.");
        }
        mqd_t queue;
        if ((flags & O_CREAT) != 0) {
            // Only the creator sets the mode, and through the descriptor, so the creation mask
            // cannot narrow it and the process-wide umask is left alone.
            queue = ::mq_open(name.c_str(), flags | O_EXCL, mode, attr);
            if (queue != static_cast<mqd_t>(-1)) {
                (void)::fchmod(queue, mode);
            } else if (errno == EEXIST) {
                queue = ::mq_open(name.c_str(), flags & ~O_CREAT);
            }
        } else {
            queue = ::mq_open(name.c_str(), flags);
        }
        if (queue == static_cast<mqd_t>(-1)) {
            const int err = errno;
            mIsOpen.store(CLOSED);
            throw std::system_error(err, std::generic_category(),
                                    "Failed to open message queue " + name);
        }
        mMessageQue.store(queue);
        mName = name;
        mIsBlocking.store(isBlocking);
        mIsOpen.store(OPEN);
    }

    std::string mName;
    std::atomic<bool> mIsBlocking{true};
    std::atomic<mqd_t> mMessageQue{static_cast<mqd_t>(-1)};
    std::atomic<int> mIsOpen{CLOSED};
};

class IpcMsgQueueWrite : public virtual BaseIpcMsgQueue {
  public:
    IpcMsgQueueWrite() = default;
    explicit IpcMsgQueueWrite(const std::string& name) { open(name, std::ios_base::out, true); }
    ~IpcMsgQueueWrite() override = default;

    IpcMsgQueueWrite(const IpcMsgQueueWrite&) = delete;
    IpcMsgQueueWrite& operator=(const IpcMsgQueueWrite&) = delete;

    // One message, priority 0. A blocking descriptor waits for room up to timeoutMs (or without
    // limit for BLOCK_TIMEOUT_INFINITE); a non-blocking one fails at once when the queue is full.
    // Fails at once unless the writer is fully open: a descriptor number that was closed may
    // already name another queue of this process.
    bool send(const std::string& msg, long timeoutMs) noexcept {
        if (!is_fully_open_()) {
            return false;
        }
        const mqd_t queue = get_message_queue();
        if (is_blocking() && timeoutMs != BLOCK_TIMEOUT_INFINITE) {
            timespec deadline{};
            try {
                deadline = calculate_timeout_abs(timeoutMs);
            } catch (...) {
                return false;
            }
            return ::mq_timedsend(queue, msg.data(), msg.size(), 0, &deadline) == 0;
        }
        return ::mq_send(queue, msg.data(), msg.size(), 0) == 0;
    }
};

}  // namespace Velmora::Log
