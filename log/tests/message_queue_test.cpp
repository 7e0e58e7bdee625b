// The message-queue writer on real POSIX queues: open rules, timed sends, close and reopen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "log/utility/velm_log_ipc_message_queue.hpp"
#include "log_test_support.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace Velmora::Log;
using velm_log_test::ScopedQueue;

// Reaches the deadline helper, which the writer keeps to itself.
struct DeadlineProbe : IpcMsgQueueWrite {
    using BaseIpcMsgQueue::calculate_timeout_abs;
};

TEST(MessageQueueWriter, DeadlineAddsTheTimeoutWithOneCarry) {
    // 999 and 2999 nearly always force the carry. One is enough: at most 999,000,000 ns plus
    // 999,999,999 ns makes 1,998,999,999 ns, which is one second and 998,999,999 ns.
    for (long ms : {0L, 1L, 999L, 1500L, 2999L}) {
        timespec before{};
        clock_gettime(CLOCK_REALTIME, &before);
        const timespec d = DeadlineProbe::calculate_timeout_abs(ms);
        timespec after{};
        clock_gettime(CLOCK_REALTIME, &after);
        ASSERT_GE(d.tv_nsec, 0);
        // mq_timedsend refuses a nanosecond part outside 0 to 999,999,999 when it would have to
        // wait, so a missed carry would break sends on a full queue.
        ASSERT_LE(d.tv_nsec, 999999999);
        auto ns = [](const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
        EXPECT_GE(ns(d), ns(before) + ms * 1000000LL) << ms;
        // The clock moves during the call, so the result is held between the readings taken before
        // and after it, each plus the time-out.
        EXPECT_LE(ns(d), ns(after) + ms * 1000000LL) << ms;
    }
}

TEST(MessageQueueWriter, OpeningAMissingQueueThrowsAndCanRetry) {
    const std::string name = "/" + velm_test::unique_name("velm_log_mq_missing");
    IpcMsgQueueWrite writer;
    try {
        writer.open(name, std::ios_base::out, true);
        FAIL() << "opened a queue that does not exist";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
        // rfind with position 0 tests for a prefix; the system's wording of the reason follows and
        // is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open message queue " + name + ": ", 0),
                  0u);
    }
    EXPECT_FALSE(writer.is_open());
    ScopedQueue queue(name, 2, 64);  // never created by the writer; now it exists
    // The same writer object is used again, so the failed open must have left it closed and
    // reusable.
    writer.open(name, std::ios_base::out, true);
    EXPECT_TRUE(writer.is_open());
    EXPECT_TRUE(writer.send("late", 100));
}

TEST(MessageQueueWriter, SecondOpenIsBusyAndLeavesTheFirstWorking) {
    ScopedQueue queue("/" + velm_test::unique_name("velm_log_mq_busy"), 4, 64);
    IpcMsgQueueWrite writer;
    writer.open(queue.name(), std::ios_base::out, true);
    try {
        writer.open(queue.name(), std::ios_base::out, true);
        FAIL() << "second open succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EBUSY, std::generic_category()));
        EXPECT_EQ(std::string(e.what()).rfind("A message queue is already opened.", 0), 0u);
    }
    // The refused open must not have replaced or closed the descriptor already held.
    EXPECT_TRUE(writer.send("still", 100));
    writer.close();
    writer.close();  // a second close does nothing
    EXPECT_FALSE(writer.is_open());
    writer.open(queue.name(), std::ios_base::out, true);
    EXPECT_TRUE(writer.send("again", 100));
    std::string got;
    // Closing a descriptor does not remove the queue or its messages, so "still" outlives the
    // close and comes out before "again".
    ASSERT_TRUE(queue.receive(got, 1000));
    EXPECT_EQ(got, "still");
    ASSERT_TRUE(queue.receive(got, 1000));
    EXPECT_EQ(got, "again");
}

TEST(MessageQueueWriter, SendRespectsRoomTimeoutAndAccess) {
    // Room for a single message of 16 bytes, so one send fills the queue.
    ScopedQueue queue("/" + velm_test::unique_name("velm_log_mq_send"), 1, 16);
    IpcMsgQueueWrite writer;
    writer.open(queue.name(), std::ios_base::out, true);
    EXPECT_TRUE(writer.send("", 0));     // zero-length message, room: at once
    EXPECT_FALSE(writer.send("x", 0));   // full, deadline already passed
    EXPECT_FALSE(writer.send("x", 20));  // full for the whole time-out
    // Starts with other text, so the check below proves that the empty message really overwrote
    // it.
    std::string got = "not empty";
    ASSERT_TRUE(queue.receive(got, 1000));
    EXPECT_EQ(got, "");
    // The queue was just emptied, so only the length, 17 against 16, can be the reason for the
    // refusal.
    EXPECT_FALSE(writer.send(std::string(17, 'l'), 0));  // longer than the message size

    IpcMsgQueueWrite nonBlocking;
    nonBlocking.open(queue.name(), std::ios_base::out, false);
    EXPECT_TRUE(nonBlocking.send("a", BaseIpcMsgQueue::BLOCK_TIMEOUT_INFINITE));
    // The infinite time-out would hang here if the non-blocking open were not honoured.
    EXPECT_FALSE(nonBlocking.send("b", BaseIpcMsgQueue::BLOCK_TIMEOUT_INFINITE));  // full

    IpcMsgQueueWrite readOnly;
    readOnly.open(queue.name(), std::ios_base::in, true);
    // Takes "a" out first, so a refused send comes from the read-only access and not from a full
    // queue.
    ASSERT_TRUE(queue.receive(got, 1000));
    EXPECT_FALSE(readOnly.send("c", 0));
}

TEST(MessageQueueWriter, CreatingOpenSetsAttributesAndExactMode) {
    const std::string name = "/" + velm_test::unique_name("velm_log_mq_create");
    // This mask would cut a requested 0660 down to 0600, so the mode check below passes only if
    // the writer sets the mode regardless of the umask.
    const mode_t oldMask = ::umask(077);
    IpcMsgQueueWrite writer;
    writer.open(name, std::ios_base::in | std::ios_base::out, 3, 100,
                static_cast<IpcPermMode>(0660), true);
    ::umask(oldMask);
    const mq_attr attr = writer.get_attribute();
    EXPECT_EQ(attr.mq_maxmsg, 3);
    EXPECT_EQ(attr.mq_msgsize, 100);
    struct stat st {};
    mqd_t probe = mq_open(name.c_str(), O_RDONLY);
    ASSERT_NE(probe, static_cast<mqd_t>(-1));
    // On Linux a queue descriptor is a file descriptor, so fstat works on it; 07777 then strips
    // the file type and leaves the permission bits.
    ASSERT_EQ(::fstat(probe, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    mq_close(probe);
    EXPECT_TRUE(writer.unlink());
}

// Of two threads opening one closed writer at the same moment, exactly one opens.
TEST(MessageQueueWriter, RacingOpensOpenOnce) {
    ScopedQueue queue("/" + velm_test::unique_name("velm_log_mq_race"), 4, 64);
    for (int round = 0; round < 20; ++round) {
        IpcMsgQueueWrite writer;
        std::atomic<int> ready{0};
        std::atomic<int> opened{0};
        std::atomic<int> busy{0};
        auto opener = [&] {
            ready.fetch_add(1);
            // Spins until both threads have arrived, so that the two opens overlap as closely as
            // possible.
            while (ready.load() < 2) {
            }
            try {
                writer.open(queue.name(), std::ios_base::out, true);
                opened.fetch_add(1);
            } catch (const std::system_error& e) {
                // Another error code raises neither counter, so the checks after the joins fail.
                if (e.code().value() == EBUSY) {
                    busy.fetch_add(1);
                }
            }
        };
        std::thread a(opener);
        std::thread b(opener);
        a.join();
        b.join();
        EXPECT_EQ(opened.load(), 1);
        EXPECT_EQ(busy.load(), 1);
    }
}

}  // namespace

namespace {

// A closed writer's old descriptor number is soon reused; its send must not reach that queue.
TEST(MessageQueueWriter, SendAfterCloseReachesNoOtherQueue) {
    ScopedQueue first("/" + velm_test::unique_name("velm_log_mq_first"), 2, 64);
    ScopedQueue second("/" + velm_test::unique_name("velm_log_mq_second"), 2, 64);
    IpcMsgQueueWrite closed;
    closed.open(first.name(), std::ios_base::out, true);
    closed.close();
    IpcMsgQueueWrite reopened;  // takes the lowest free descriptor: the one just closed
    reopened.open(second.name(), std::ios_base::out, true);
    // If the closed writer had kept its old descriptor number, this send would now land in the
    // second queue, which has room for it.
    EXPECT_FALSE(closed.send("stray", 0));
    EXPECT_EQ(second.current_messages(), 0);
    EXPECT_EQ(first.current_messages(), 0);
}

}  // namespace
