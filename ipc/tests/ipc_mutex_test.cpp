// Checked mutexes, absolute deadlines and run-flag threads, against real pthreads; messages are
// observed through the recording facade.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "support/log_recorder.hpp"
#include "velm_ipc_mutex.h"
#include "velm_ipc_time.h"
#include "velm_ipc_utils.h"
#include "velm_test/test_support.hpp"

namespace {

using ipc_test::Level;
using ipc_test::LogRecorder;
using velm_test::scaled;

// ThreadSanitizer reports an unlock by a thread that does not own the mutex as an error of its
// own, although the system refuses it cleanly: those checks run in the other builds only.
#if defined(__SANITIZE_THREAD__)
constexpr bool kWrongUnlockIsReported = true;
#else
// A constant rather than a macro, so the checks it guards are compiled in every build even where
// they do not run.
constexpr bool kWrongUnlockIsReported = false;
#endif

// Gives each test one zeroed mutex and destroys it afterwards if it is still marked as created. A
// test must leave it unlocked, since destroying a locked pthread mutex is undefined.
class MutexTest : public ::testing::Test {
  protected:
    void SetUp() override { LogRecorder::clear(); }
    void TearDown() override {
        // Tests may end with the mutex destroyed or never created, and destroying it then would
        // only be refused with NORV_STATUS_UNINITIALIZED.
        if (mMutex.init_mark == NORV_IPC_MUTEX_MARK_INITIALIZED) {
            NorvIpc_DestroyMutex(&mMutex);
        }
    }
    NorvIpc_Mutex mMutex{};
};

// Holds a mutex on another thread until released, so the test thread is never the owner.
class ForeignHolder {
  public:
    // Returns only after the other thread has tried to lock, so the caller can rely on the mutex
    // being held if lock_status() is NORV_STATUS_OK.
    explicit ForeignHolder(NorvIpc_Mutex* mutex)
        : mThread([this, mutex] {
              mLocked.set_value(NorvIpc_LockMutex(mutex));
              mRelease.get_future().wait();
              // Has to run on the thread that locked, because an unlock from any other thread is
              // denied.
              NorvIpc_UnlockMutex(mutex);
          }) {
        mLockStatus = mLocked.get_future().get();
    }
    // The release must come before the join: the thread waits for it while holding the mutex, so
    // the reverse order would hang. Once this returns, the mutex is free.
    ~ForeignHolder() {
        mRelease.set_value();
        mThread.join();
    }
    norv_statusCode_t lock_status() const { return mLockStatus; }

  private:
    std::promise<norv_statusCode_t> mLocked;
    std::promise<void> mRelease;
    norv_statusCode_t mLockStatus = NORV_STATUS_ERROR;
    // Declared last because members are initialised in declaration order and the thread uses both
    // promises as soon as it starts.
    std::thread mThread;
};

TEST_F(MutexTest, FlagsChooseTheTypeOrAreRefused) {
    // Bit 0 selects a recursive mutex. The top bit is accepted and does not change that choice, so
    // 0x80000001 is recursive and 0x80000000 is not. The other two bits tried, 0x2 and 0x40000000,
    // are refused.
    struct Case {
        std::uint32_t flags;
        norv_statusCode_t create;
        bool recursive;
    } cases[] = {
        {0x0, NORV_STATUS_OK, false},
        {0x1, NORV_STATUS_OK, true},
        {0x80000000u, NORV_STATUS_OK, false},
        {0x80000001u, NORV_STATUS_OK, true},
        {0x2, NORV_STATUS_INVALID_PARAMETER, false},
        {0x40000000u, NORV_STATUS_INVALID_PARAMETER, false},
    };
    for (const auto& c : cases) {
        // The trace prints the flags in decimal, so a failure for 0x80000001 shows up as
        // 2147483649.
        SCOPED_TRACE(c.flags);
        NorvIpc_Mutex m{};
        LogRecorder::clear();
        ASSERT_EQ(NorvIpc_CreateMutex(c.flags, &m), c.create);
        if (c.create != NORV_STATUS_OK) {
            char text[64];
            std::snprintf(text, sizeof(text), "Invalid flags: 0x%x", c.flags);
            EXPECT_EQ(LogRecorder::count(Level::err, text), 1u);
            // A refused creation must not leave the record marked as usable. There is then nothing
            // to destroy, hence the continue.
            EXPECT_NE(m.init_mark, NORV_IPC_MUTEX_MARK_INITIALIZED);
            continue;
        }
        EXPECT_EQ(m.init_mark, NORV_IPC_MUTEX_MARK_INITIALIZED);
        ASSERT_EQ(NorvIpc_LockMutex(&m), NORV_STATUS_OK);
        // Two locks need two unlocks. The third unlock comes from a thread that no longer owns the
        // mutex and is denied.
        if (c.recursive) {
            EXPECT_EQ(NorvIpc_LockMutex(&m), NORV_STATUS_OK);
            EXPECT_EQ(NorvIpc_UnlockMutex(&m), NORV_STATUS_OK);
            EXPECT_EQ(NorvIpc_UnlockMutex(&m), NORV_STATUS_OK);
            if (!kWrongUnlockIsReported) {
                EXPECT_EQ(NorvIpc_UnlockMutex(&m), NORV_STATUS_PERMISSION_DENIED);
            }
        } else {
            // A non-recursive mutex reports the owner's second lock as an error instead of
            // hanging. The failed attempt adds no hold, so a single unlock frees it.
            EXPECT_EQ(NorvIpc_LockMutex(&m), NORV_STATUS_ERROR);
            EXPECT_EQ(LogRecorder::count(Level::err, "Deadlock detected or would occur"), 1u);
            EXPECT_EQ(NorvIpc_UnlockMutex(&m), NORV_STATUS_OK);
        }
        EXPECT_EQ(NorvIpc_DestroyMutex(&m), NORV_STATUS_OK);
    }
}

TEST_F(MutexTest, CreateTwiceKeepsTheRecordAndDestroyAllowsRecreation) {
    ASSERT_EQ(NorvIpc_CreateMutex(0, &mMutex), NORV_STATUS_OK);
    NorvIpc_Mutex before;
    // Copied with memcpy because the later memcmp also covers padding bytes, which a plain
    // assignment need not preserve.
    std::memcpy(&before, &mMutex, sizeof(before));
    // Asks for the recursive type this time, so a creation that wrongly went ahead would set up a
    // different mutex.
    EXPECT_EQ(NorvIpc_CreateMutex(1, &mMutex), NORV_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(std::memcmp(&before, &mMutex, sizeof(before)), 0);
    EXPECT_EQ(LogRecorder::count(Level::err, "Mutex already initialized"), 1u);

    ASSERT_EQ(NorvIpc_DestroyMutex(&mMutex), NORV_STATUS_OK);
    // The destroyed mark is what lets the same record be created again, while a record still
    // marked initialized is refused.
    EXPECT_EQ(mMutex.init_mark, NORV_IPC_MUTEX_MARK_DESTROYED);
    EXPECT_EQ(NorvIpc_CreateMutex(0, &mMutex), NORV_STATUS_OK);
}

TEST_F(MutexTest, NullAndUncreatedRecordsAreRefusedWithoutTouchingTheSystem) {
    EXPECT_EQ(NorvIpc_CreateMutex(0, nullptr), NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpc_DestroyMutex(nullptr), NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpc_LockMutex(nullptr), NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpc_LockMutexTimeout(nullptr, 10), NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpc_LockMutexTry(nullptr), NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpc_UnlockMutex(nullptr), NORV_STATUS_INVALID_PARAMETER);
    // One message for each of the six calls above.
    EXPECT_EQ(LogRecorder::count(Level::err, "Invalid parameter: mutex is NULL"), 6u);

    // A destroyed record, and one never created (its system mutex is garbage on purpose).
    ASSERT_EQ(NorvIpc_CreateMutex(0, &mMutex), NORV_STATUS_OK);
    ASSERT_EQ(NorvIpc_DestroyMutex(&mMutex), NORV_STATUS_OK);
    NorvIpc_Mutex garbage;
    std::memset(&garbage, 0xA5, sizeof(garbage));
    for (NorvIpc_Mutex* m : {&mMutex, &garbage}) {
        NorvIpc_Mutex before;
        // Compared after the five refused calls: unchanged bytes show that neither the mark nor
        // the system mutex inside was modified.
        std::memcpy(&before, m, sizeof(before));
        EXPECT_EQ(NorvIpc_DestroyMutex(m), NORV_STATUS_UNINITIALIZED);
        EXPECT_EQ(NorvIpc_LockMutex(m), NORV_STATUS_UNINITIALIZED);
        EXPECT_EQ(NorvIpc_LockMutexTimeout(m, 0), NORV_STATUS_UNINITIALIZED);
        EXPECT_EQ(NorvIpc_LockMutexTry(m), NORV_STATUS_UNINITIALIZED);
        EXPECT_EQ(NorvIpc_UnlockMutex(m), NORV_STATUS_UNINITIALIZED);
        EXPECT_EQ(std::memcmp(&before, m, sizeof(before)), 0);
    }
    // Two records, each with one refused unlock.
    EXPECT_EQ(LogRecorder::count(Level::err, "Attempt to unlock uninitialized mutex"), 2u);
    EXPECT_EQ(LogRecorder::count(Level::err, "not initialized"), 2u);
}

TEST_F(MutexTest, ForeignOwnerMakesTryBusyTimedLockTimeOutAndUnlockDenied) {
    ASSERT_EQ(NorvIpc_CreateMutex(0, &mMutex), NORV_STATUS_OK);
    {
        ForeignHolder holder(&mMutex);
        ASSERT_EQ(holder.lock_status(), NORV_STATUS_OK);
        // Drops what the holder's own lock logged, so the counts below cover this thread's
        // attempts only.
        LogRecorder::clear();

        EXPECT_EQ(NorvIpc_LockMutexTry(&mMutex), NORV_STATUS_BUSY);
        EXPECT_EQ(LogRecorder::count(Level::err, "Error while try-locking mutex"), 1u);
        EXPECT_EQ(LogRecorder::count(Level::err, "Mutex is locked or in use"), 1u);

        // A timeout of 0 gives a deadline of now, so a held mutex reports a timeout rather than
        // NORV_STATUS_BUSY as the try-lock does. With the 20 ms attempt that makes two timeout
        // messages.
        EXPECT_EQ(NorvIpc_LockMutexTimeout(&mMutex, 0), NORV_STATUS_TIMEOUT);
        EXPECT_EQ(NorvIpc_LockMutexTimeout(&mMutex, 20), NORV_STATUS_TIMEOUT);
        EXPECT_EQ(LogRecorder::count(Level::err, "Mutex acquisition timed out"), 2u);

        if (!kWrongUnlockIsReported) {
            // The denied unlock leaves the holder's lock in place, so the holder can still release
            // it normally at the end of the scope.
            EXPECT_EQ(NorvIpc_UnlockMutex(&mMutex), NORV_STATUS_PERMISSION_DENIED);
            EXPECT_EQ(LogRecorder::count(Level::err,
                                         "Operation not permitted - current thread does "
                                         "not own the mutex"),
                      1u);
        }
    }
    // Released: every way of locking works again.
    EXPECT_EQ(NorvIpc_LockMutexTry(&mMutex), NORV_STATUS_OK);
    EXPECT_EQ(NorvIpc_UnlockMutex(&mMutex), NORV_STATUS_OK);
    // The timeout is only an upper limit: a free mutex is taken at once.
    EXPECT_EQ(NorvIpc_LockMutexTimeout(&mMutex, 1000), NORV_STATUS_OK);
    EXPECT_EQ(NorvIpc_UnlockMutex(&mMutex), NORV_STATUS_OK);
}

TEST_F(MutexTest, InfiniteTimeoutIsAPlainLock) {
    ASSERT_EQ(NorvIpc_CreateMutex(0, &mMutex), NORV_STATUS_OK);
    LogRecorder::clear();
    // The largest 32-bit value means no deadline at all, not a wait of 4294967295 ms, which would
    // be about 49.7 days.
    EXPECT_EQ(NorvIpc_LockMutexTimeout(&mMutex, 0xFFFFFFFFu), NORV_STATUS_OK);
    EXPECT_EQ(LogRecorder::count(Level::debug, "with infinite timeout"), 1u);
    EXPECT_EQ(LogRecorder::count(Level::debug, "Successfully locked mutex"), 1u);
    // Error-checking: the owner's second infinite lock is refused, not a hang.
    EXPECT_EQ(NorvIpc_LockMutexTimeout(&mMutex, 0xFFFFFFFFu), NORV_STATUS_ERROR);
    EXPECT_EQ(NorvIpc_UnlockMutex(&mMutex), NORV_STATUS_OK);
}

TEST(AbsoluteTimeoutTest, AddsTheTimeoutAndNormalisesNanoseconds) {
    // The values sit on both sides of a whole second to exercise the carry. At 0.5 s past a
    // second, adding 999 ms gives 1499000000 ns, which must become one more second and 499000000
    // ns.
    for (std::uint32_t ms : {0u, 1u, 999u, 1000u, 1999u, 60001u}) {
        SCOPED_TRACE(ms);
        timespec before{}, after{}, ts{};
        // The function reads the clock somewhere between before and after, so its result must lie
        // between those two times plus the timeout. That holds only if all three readings use the
        // same clock.
        clock_gettime(CLOCK_REALTIME, &before);
        ASSERT_EQ(NorvIpc_CalculateAbsoluteTimeout(&ts, ms), NORV_STATUS_OK);
        clock_gettime(CLOCK_REALTIME, &after);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LE(ts.tv_nsec, 999999999);
        auto ns = [](const timespec& t) {
            return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
        };
        // Widened before multiplying: 60001 ms is 60001000000 ns, which does not fit in 32 bits.
        const long long offset = static_cast<long long>(ms) * 1000000LL;
        EXPECT_GE(ns(ts), ns(before) + offset);
        EXPECT_LE(ns(ts), ns(after) + offset);
    }
    EXPECT_EQ(NorvIpc_CalculateAbsoluteTimeout(nullptr, 5), NORV_STATUS_INVALID_PARAMETER);
}

// The body reports the flag as it found it on entry, then runs until the flag is cleared.
struct FlagProbe {
    NorvIpc_ThreadInfo info{};
    std::promise<bool> started;
    std::promise<void> ended;
    std::atomic<bool> release{false};
};

// The thread body receives its NorvIpc_ThreadInfo, not start_arg, and reaches the probe through
// that record.
void* probe_body(void* arg) {
    auto* info = static_cast<NorvIpc_ThreadInfo*>(arg);
    auto* probe = static_cast<FlagProbe*>(info->start_arg);
    probe->started.set_value(__atomic_load_n(&info->is_running, __ATOMIC_RELAXED));
    // The flag is a plain field written by another thread, so it is read atomically; an ordinary
    // read could be hoisted out of the loop. Relaxed order is enough because no other data depends
    // on the flag.
    while (__atomic_load_n(&info->is_running, __ATOMIC_RELAXED)) {
        std::this_thread::yield();
    }
    probe->ended.set_value();
    return nullptr;
}

TEST(ThreadTest, RunFlagIsSetBeforeTheBodyAndCancelEndsIt) {
    LogRecorder::clear();
    FlagProbe probe;
    // Must be set before the thread is created, because the body follows this pointer as its first
    // step.
    probe.info.start_arg = &probe;
    auto started = probe.started.get_future();
    auto ended = probe.ended.get_future();
    ASSERT_EQ(NorvIpc_CreateThread(probe_body, &probe.info), NORV_STATUS_OK);
    EXPECT_NE(probe.info.thread_hdl, nullptr);
    // The bounded wait comes before get(), so a thread that never starts fails the test instead of
    // blocking it forever.
    ASSERT_EQ(started.wait_for(scaled(std::chrono::seconds(5))), std::future_status::ready);
    EXPECT_TRUE(started.get());

    // Cancelling is cooperative: the ended promise is fulfilled by the body itself after it leaves
    // its loop, which a forcibly stopped thread would not do.
    NorvIpc_CancelThread(&probe.info);
    EXPECT_EQ(ended.wait_for(scaled(std::chrono::seconds(5))), std::future_status::ready);
    EXPECT_FALSE(probe.info.is_running);
    EXPECT_EQ(LogRecorder::count(Level::info, "NorvIpc_CancelThread \n"), 1u);

    EXPECT_EQ(NorvIpc_CreateThread(probe_body, nullptr), NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LogRecorder::count(Level::err, "NorvIpc_CreateThread NULL thread ptr\n"), 1u);
    NorvIpc_CancelThread(nullptr);
    EXPECT_EQ(LogRecorder::count(Level::err, "NorvIpc_CancelThread NULL thread ptr\n"), 1u);
}

}  // namespace
