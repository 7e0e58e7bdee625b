// MappedSegmentGuard: keeps a shared-memory segment that another process shrinks or truncates from
// killing the processes that map it. Touching a mapped page past the end of its file raises
// SIGBUS; for an address inside a guarded mapping, the process's SIGBUS handler maps zeroed
// anonymous memory over the whole mapping (MAP_FIXED) and resumes the faulting access, which then
// reads zeros: a settings record that was never written, so readers go on with their next
// source. It says so once per segment name on standard error. Every other SIGBUS goes to the
// handler that was there before (called as it expects, with or without SA_SIGINFO), or, where
// that was the default or "ignore", to the default action, re-raised.
//
// Locking: protect() and release() serialise on one mutex; the handler takes no lock. The
// guarded ranges live in blocks of slots that are never freed; a slot is published by a release
// store of its start address and withdrawn by storing 0 before the mapping goes away, so the
// handler, on any thread, reads the set lock-free. Everything the handler calls is
// async-signal-safe (mmap, write, sigaction, raise).
//
// The handler is installed by the first protect() of the process. A program that later installs
// its own SIGBUS handler without chaining to ours gives up the guard.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace Velmora::Log {

class MappedSegmentGuard {
  public:
    // One guarded mapping; opaque to callers.
    class Range {
        friend class MappedSegmentGuard;
        static constexpr std::size_t NAME_BYTES = 256;  // a shm name, terminator included

        std::atomic<std::uintptr_t> mBegin{0};  // 0: free slot
        std::atomic<std::size_t> mLength{0};
        std::atomic<int> mProtection{0};
        std::atomic<int> mState{0};
        std::atomic<std::uint64_t> mNameHash{0};
        char mName[NAME_BYTES] = {};
    };

    // Guards `length` bytes mapped at `addr` (as mmap returned it) with protection `prot`.
    // Null when no slot could be had (no memory): the mapping then goes unguarded.
    static Range* protect(void* addr, std::size_t length, int prot, const char* name) noexcept {
        Table& table = table_();
        std::lock_guard<std::mutex> lock(table.mWriters);
        install_handler_(table);
        Range* range = free_slot_(table);
        if (range == nullptr) {
            return nullptr;
        }
        const std::size_t nameLength = std::min(std::strlen(name), Range::NAME_BYTES - 1);
        std::memcpy(range->mName, name, nameLength);
        range->mName[nameLength] = '\0';
        range->mNameHash.store(hash_(range->mName), std::memory_order_relaxed);
        const std::size_t page = page_size_();
        range->mLength.store((length + page - 1) / page * page, std::memory_order_relaxed);
        range->mProtection.store(prot, std::memory_order_relaxed);
        range->mState.store(MAPPED, std::memory_order_relaxed);
        range->mBegin.store(reinterpret_cast<std::uintptr_t>(addr), std::memory_order_release);
        return range;
    }

    // Ends the guard; called before the mapping is unmapped. Null is ignored.
    static void release(Range* range) noexcept {
        if (range == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(table_().mWriters);
        range->mBegin.store(0, std::memory_order_release);
    }

    // True once the guard has replaced the mapping with zeroed memory: what is written through
    // it from then on reaches no other process.
    static bool replaced(const Range* range) noexcept {
        return range != nullptr && range->mState.load(std::memory_order_acquire) == REPLACED;
    }

  private:
    static constexpr int MAPPED = 0;
    static constexpr int REPLACING = 1;
    static constexpr int REPLACED = 2;
    static constexpr std::size_t SLOTS_PER_BLOCK = 32;
    static constexpr std::size_t REPORTED_NAMES = 64;

    struct Block {
        Range mSlots[SLOTS_PER_BLOCK];
        std::atomic<Block*> mNext{nullptr};
    };

    // Constant-initialised: usable before and during static initialisation, and by the handler.
    struct Table {
        std::mutex mWriters;
        Block mFirst;
        std::atomic<bool> mInstalled{false};
        struct sigaction mPrevious {};
        std::atomic<std::uint64_t> mReported[REPORTED_NAMES] = {};
    };

    static_assert(std::atomic<std::uintptr_t>::is_always_lock_free &&
                      std::atomic<std::size_t>::is_always_lock_free &&
                      std::atomic<std::uint64_t>::is_always_lock_free &&
                      std::atomic<int>::is_always_lock_free &&
                      std::atomic<bool>::is_always_lock_free &&
                      std::atomic<Block*>::is_always_lock_free,
                  "the SIGBUS handler reads the ranges without a lock");

    static Table& table_() noexcept {
        static Table table;
        return table;
    }

    static std::size_t page_size_() noexcept {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : 4096;
    }

    // FNV-1a; 0 is kept for "no name yet" in the reported set.
    static std::uint64_t hash_(const char* text) noexcept {
        std::uint64_t h = 14695981039346656037ull;
        for (; *text != '\0'; ++text) {
            h = (h ^ static_cast<unsigned char>(*text)) * 1099511628211ull;
        }
        return h == 0 ? 1 : h;
    }

    static Range* free_slot_(Table& table) noexcept {
        Block* block = &table.mFirst;
        while (true) {
            for (Range& slot : block->mSlots) {
                if (slot.mBegin.load(std::memory_order_relaxed) == 0) {
                    return &slot;
                }
            }
            Block* next = block->mNext.load(std::memory_order_relaxed);
            if (next == nullptr) {
                next = new (std::nothrow) Block;
                if (next == nullptr) {
                    return nullptr;
                }
                block->mNext.store(next, std::memory_order_release);
            }
            block = next;
        }
    }

    // Called with the writers' mutex held; a failed sigaction is tried again by the next call.
    static void install_handler_(Table& table) noexcept {
        if (table.mInstalled.load(std::memory_order_relaxed)) {
            return;
        }
        struct sigaction ours {};
        ours.sa_sigaction = &on_sigbus_;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        struct sigaction previous {};
        if (::sigaction(SIGBUS, nullptr, &previous) != 0) {
            return;
        }
        table.mPrevious = previous;
        table.mInstalled.store(true, std::memory_order_release);
        if (::sigaction(SIGBUS, &ours, nullptr) != 0) {
            table.mInstalled.store(false, std::memory_order_relaxed);
        }
    }

    static Range* find_(std::uintptr_t addr) noexcept {
        for (Block* block = &table_().mFirst; block != nullptr;
             block = block->mNext.load(std::memory_order_acquire)) {
            for (Range& slot : block->mSlots) {
                const std::uintptr_t begin = slot.mBegin.load(std::memory_order_acquire);
                if (begin != 0 && addr >= begin &&
                    addr - begin < slot.mLength.load(std::memory_order_relaxed)) {
                    return &slot;
                }
            }
        }
        return nullptr;
    }

    // True the first time a name is seen (and when the set is full: better said twice than never).
    static bool first_report_(std::uint64_t hash) noexcept {
        for (auto& entry : table_().mReported) {
            std::uint64_t seen = entry.load(std::memory_order_relaxed);
            if (seen == 0 && entry.compare_exchange_strong(seen, hash)) {
                return true;
            }
            if (seen == hash) {
                return false;
            }
        }
        return true;
    }

    static void say_(const char* text) noexcept {
        std::size_t length = 0;
        while (text[length] != '\0') {
            ++length;
        }
        while (length > 0) {
            const ssize_t n = ::write(STDERR_FILENO, text, length);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            text += n;
            length -= static_cast<std::size_t>(n);
        }
    }

    static void report_(const Range& range) noexcept {
        if (!first_report_(range.mNameHash.load(std::memory_order_relaxed))) {
            return;
        }
        say_("velm-log: log settings segment ");
        say_(range.mName);
        say_(
            " was shrunk while mapped; its settings are dropped and levels come from the other "
            "settings\n");
    }

    // Replaces the range's pages with zeroed ones. Of several threads faulting at once, one maps
    // and the others return to retry their access, which faults again until the new pages are
    // in. False when the pages cannot be replaced.
    static bool replace_(Range& range) noexcept {
        int state = MAPPED;
        if (!range.mState.compare_exchange_strong(state, REPLACING, std::memory_order_acq_rel)) {
            return true;
        }
        void* begin = reinterpret_cast<void*>(range.mBegin.load(std::memory_order_relaxed));
        // The system call itself: a sanitizer's mmap wrapper would take the new pages for a write
        // by this thread, racing every other thread that reads the record.
        const long zeroed =
            ::syscall(SYS_mmap, begin, range.mLength.load(std::memory_order_relaxed),
                      range.mProtection.load(std::memory_order_relaxed),
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0L);
        if (zeroed == -1) {
            range.mState.store(MAPPED, std::memory_order_release);
            return false;
        }
        range.mState.store(REPLACED, std::memory_order_release);
        report_(range);
        return true;
    }

    static void pass_on_(int sig, siginfo_t* info, void* context) noexcept {
        const struct sigaction& previous = table_().mPrevious;
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            if (previous.sa_sigaction != nullptr) {
                previous.sa_sigaction(sig, info, context);
                return;
            }
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(sig);
            return;
        }
        // The default action, as if we had never been there: a fault ignored would only repeat.
        // The signal is blocked while we run; it is delivered when we return, on the faulting
        // instruction's context.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        (void)::sigaction(sig, &fallback, nullptr);
        (void)::raise(sig);
    }

    static void on_sigbus_(int sig, siginfo_t* info, void* context) noexcept {
        const int savedErrno = errno;
        // Only a fault carries an address; a SIGBUS sent by a process (si_code <= 0) does not.
        if (info != nullptr && info->si_code > 0 &&
            table_().mInstalled.load(std::memory_order_acquire)) {
            Range* range = find_(reinterpret_cast<std::uintptr_t>(info->si_addr));
            if (range != nullptr && replace_(*range)) {
                errno = savedErrno;
                return;
            }
        }
        pass_on_(sig, info, context);
        errno = savedErrno;
    }
};

}  // namespace Velmora::Log
