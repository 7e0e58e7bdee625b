// Console and message-queue sinks, on real streams and real POSIX queues, including several
// threads logging through one logger into a drained queue.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "log/sinks/velm_log_console_sink.hpp"
#include "log/sinks/velm_log_message_queue_sink.hpp"
#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"
#include "velm_test/output_capture.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace Velmora::Log;
using velm_log_test::LoggerSegment;
using velm_log_test::ScopedQueue;

// The byte that ends each field but the last in a serialized record, kept as a string so it can be
// joined with +.
const std::string D(1, '\x1d');

class SinkTest : public ::testing::Test {
  protected:
    // Must stay declared before mSegment, whose initializer reads it; members are initialized in
    // declaration order.
    std::string mName = velm_test::unique_name("velm_log_st");
    LoggerSegment mSegment{mName};
};

TEST_F(SinkTest, ConsoleWritesTheFormattedLineToTheChosenStream) {
    auto out = std::make_shared<ConsoleSink>();
    auto err = std::make_shared<ConsoleSink>(true);
    velm_test::OutputCapture capOut(std::cout);
    velm_test::OutputCapture capErr(std::cerr);
    // Both captures are already in place, because constructing the logger itself writes the
    // version line that is looked for below.
    Logger logger({out, err}, mName, nullptr);
    logger.warn("x={}", 5);
    const std::string tail = "][" + mName + "][WARN] x=5\n";
    for (const std::string& text : {capOut.text(), capErr.text()}) {
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        EXPECT_NE(text.find("][" + mName + "][INFO] Norv SDK Version 1.0.x.x\n"),
                  std::string::npos);
    }
}

TEST_F(SinkTest, ConsoleFlushesStandardOutputOnlyWhenTheRecordAsks) {
    auto out = std::make_shared<ConsoleSink>();
    mSegment.data().set_flush_level(TraceLevel::err);
    velm_test::OutputCapture cap(std::cout);
    Logger logger({out}, mName, nullptr);
    // Counted after construction, so a flush caused by the version record cannot disturb the
    // comparison.
    const int afterStart = cap.flushes();
    // Info is level 3 and the flush level err is 1; a record asks for a flush only when its level
    // is at or below the flush level.
    logger.info("no flush");
    EXPECT_EQ(cap.flushes(), afterStart);
    logger.err("flush");
    EXPECT_EQ(cap.flushes(), afterStart + 1);
}

TEST_F(SinkTest, UnboundConsoleSinkReportsFailure) {
    // This sink is never handed to a Logger, and without one it must return false and print
    // nothing, even for an err record.
    ConsoleSink sink;
    velm_test::OutputCapture cap(std::cout);
    EXPECT_FALSE(sink.sink(RuntimeTrace(TraceLevel::err, {}, "n", "m", false)));
    EXPECT_EQ(cap.text(), "");
}

TEST_F(SinkTest, QueueSinkWaitsForTheQueueThenDelivers) {
    const std::string qname = "/" + velm_test::unique_name("velm_log_sink_q");
    auto sink = std::make_shared<MessageQueueSink>(qname, 100);
    // The version record is made while no queue exists, so it is lost and the first message
    // received below is the one sent by hand.
    Logger logger({sink}, mName, nullptr);
    const RuntimeTrace record(TraceLevel::info, {}, mName, "", false);
    EXPECT_FALSE(sink->sink(record));  // no queue yet: never created by the sink
    EXPECT_FALSE(sink->sink(record));
    ScopedQueue queue(qname, 4, 256);
    EXPECT_TRUE(sink->sink(record));
    std::string payload;
    ASSERT_TRUE(queue.receive(payload, 1000));
    // The 3 is the info level; the zeros come from the empty second argument and the false flag.
    EXPECT_EQ(payload, "0" + D + "3" + D + "0" + D + mName + D);  // empty message, last delimiter
}

TEST_F(SinkTest, QueueSinkReopensAfterAFailedSend) {
    const std::string qname = "/" + velm_test::unique_name("velm_log_sink_full");
    // With a time-out of 0 a send to a full queue fails at once instead of waiting for room.
    auto sink = std::make_shared<MessageQueueSink>(qname, 0);
    auto old = std::make_unique<ScopedQueue>(qname, 1, 256);
    const RuntimeTrace record(TraceLevel::err, {}, "n", "m", false);
    // Takes the only slot of the one-message queue, so the next send has to fail.
    EXPECT_TRUE(sink->sink(record));
    EXPECT_FALSE(sink->sink(record));  // full
    // Replace the queue under the same name: only a sink that reopened reaches the new one.
    old.reset();
    ScopedQueue fresh(qname, 1, 256);
    // A descriptor still open on the old queue would keep referring to that full queue and fail
    // again, even though its name now belongs to the new one.
    EXPECT_TRUE(sink->sink(record));
    EXPECT_EQ(fresh.current_messages(), 1);
}

// A fresh sink hit by two threads at once: the open is shared, both records are sent.
TEST_F(SinkTest, QueueSinkRecordLosingTheOpenRaceIsStillSent) {
    ScopedQueue queue("/" + velm_test::unique_name("velm_log_sink_race"), 10, 256);
    for (int round = 0; round < 50; ++round) {
        // A new sink each round, since only its first records can race to open the queue.
        MessageQueueSink sink(queue.name(), 1000);
        const RuntimeTrace record(TraceLevel::err, {}, "n", "m", false);
        std::atomic<int> ready{0};
        std::atomic<int> delivered{0};
        auto send = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            delivered.fetch_add(sink.sink(record) ? 1 : 0);
        };
        std::thread a(send);
        std::thread b(send);
        a.join();
        b.join();
        ASSERT_EQ(delivered.load(), 2) << "round " << round;
        std::string payload;
        // Both records are taken out each round; otherwise 50 rounds of 2 would overrun the 10
        // slots.
        ASSERT_TRUE(queue.receive(payload, 1000));
        ASSERT_TRUE(queue.receive(payload, 1000));
    }
}

TEST_F(SinkTest, ManyThreadsThroughOneLoggerDeliverEveryRecordOnceAndIntact) {
    // Ten slots for 1001 records, so the writers regularly meet a full queue and depend on the
    // reader to make room.
    ScopedQueue queue("/" + velm_test::unique_name("velm_log_sink_mt"), 10, 8192);
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 250;
    constexpr int EXPECTED = THREADS * PER_THREAD + 1;  // plus the version record

    std::vector<std::string> received;
    // Started before the logger so that the queue is being drained from the first record. It stops
    // at the expected count or when a receive fails, so a lost record ends in a failed count and
    // not a hang. Only this thread touches received until it is joined.
    std::thread reader([&] {
        std::string payload;
        while (received.size() < static_cast<std::size_t>(EXPECTED) &&
               queue.receive(payload, velm_test::scaled(std::chrono::seconds(10)).count())) {
            received.push_back(payload);
        }
    });
    {
        // The long send time-out lets a writer wait for room; with a short one, a slow reader
        // would cause dropped records.
        auto sink = std::make_shared<MessageQueueSink>(
            queue.name(), velm_test::scaled(std::chrono::seconds(10)).count());
        Logger logger({sink}, mName, nullptr);
        std::vector<std::thread> writers;
        // Makes each message over 300 characters long, so a cut or mixed-up payload shows in the
        // comparison at the end.
        const std::string filler(300, 'f');
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    logger.info("t{} i{} {}", t, i, filler);
                }
            });
        }
        for (auto& w : writers) {
            w.join();
        }
    }
    reader.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(EXPECTED));
    std::set<std::string> seen;
    for (const auto& payload : received) {
        const RuntimeTrace trace = RuntimeTrace::deserialize(payload);
        EXPECT_EQ(trace.get_logger_name(), mName);
        EXPECT_EQ(trace.get_level(), TraceLevel::info);
        // insert returns false in second when the message is already in the set, which exposes a
        // record delivered twice.
        EXPECT_TRUE(seen.insert(trace.get_message()).second) << "twice: " << trace.get_message();
    }
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < PER_THREAD; ++i) {
            // Rebuilds the full text, filler included, so a damaged record counts as missing. With
            // 1001 distinct messages and these 1000 found, the one left over is the version
            // record.
            EXPECT_EQ(seen.count(fmt::format("t{} i{} {}", t, i, std::string(300, 'f'))), 1u);
        }
    }
}

}  // namespace
