// Load on the road to the log daemon: 8 threads writing through one logger into a queue that the
// built velm-logd drains (every record must come out once, intact and in its thread's order), and
// a daemon that stopped with its queue full (each record then costs its caller the send time-out
// and no more, and logging carries on once the queue drains).
//
// VELM_STRESS_RECORDS_PER_THREAD sets the records per thread: 100,000 by default, 10,000 under a
// sanitizer or emulation, where each record costs many times more.
#include <gtest/gtest.h>

#include <mqueue.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/config/velm_log_message_queue_config.hpp"
#include "log/sinks/velm_log_message_queue_sink.hpp"
#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"
#include "velm_test/subprocess.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELM_STRESS_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELM_STRESS_SLOW_BUILD 1
#endif
#endif
#if defined(VELM_TEST_EMULATOR) && !defined(VELM_STRESS_SLOW_BUILD)
#define VELM_STRESS_SLOW_BUILD 1
#endif

namespace {

using namespace Velmora::Log;
using namespace std::chrono_literals;
using velm_log_test::LoggerSegment;
using velm_test::scaled;
using velm_test::Subprocess;
using Clock = std::chrono::steady_clock;

const std::string LOGD = VELM_LOGD_PATH;
constexpr int THREADS = 8;

long records_per_thread() {
    if (const char* text = std::getenv("VELM_STRESS_RECORDS_PER_THREAD")) {
        return std::max(1L, std::atol(text));
    }
#ifdef VELM_STRESS_SLOW_BUILD
    return 10000;
#else
    return 100000;
#endif
}

// A check word per (thread, sequence), so a record changed on the way does not pass as another.
std::uint32_t check_word(long thread, long seq) {
    std::uint32_t h = 2166136261u;
    for (long v : {thread, seq}) {
        h = (h ^ static_cast<std::uint32_t>(v)) * 16777619u;
        h = (h ^ (h >> 15)) * 2246822519u;
    }
    return h;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class LogdStressTest : public ::testing::Test {
  protected:
    void TearDown() override { ::mq_unlink(mQueue.c_str()); }

    // velm-logd on this test's queue, writing to `output`; returns once it receives.
    std::unique_ptr<Subprocess> start_daemon(const std::string& output, long capacity,
                                             bool unlinkOnExit) {
        std::vector<std::string> argv{
            LOGD, "--queue", mQueue, "--capacity", std::to_string(capacity), "--output", output};
        if (unlinkOnExit) {
            argv.push_back("--unlink-on-exit");
        }
        auto daemon = std::make_unique<Subprocess>(argv);
        EXPECT_TRUE(daemon->WaitForError("receiving on " + mQueue, scaled(10s))) << daemon->Err();
        return daemon;
    }
    // SIGTERM, then its exit status; it writes what is still queued before it goes.
    static int stop_daemon(Subprocess& daemon) {
        daemon.Signal(SIGTERM);
        return daemon.Wait(scaled(10s));
    }

    std::unique_ptr<Logger> make_logger() {
        auto sink =
            std::make_shared<MessageQueueSink>(mQueue, Daemon::VELM_LOG_DAEMON_MQ_WRITE_TIMEOUT_MS);
        return std::make_unique<Logger>(std::initializer_list<std::shared_ptr<BaseSink>>{sink},
                                        mName, nullptr);
    }

    const std::string mName = velm_test::unique_name("velm_stress");
    const std::string mQueue = "/" + mName;
    LoggerSegment mSegment{mName};  // debug, no flush, whatever the global settings say
    velm_test::TempDir mDir;
};

TEST_F(LogdStressTest, EightThreadsThroughOneLoggerNoRecordLostDuplicatedOrChanged) {
    const long perThread = records_per_thread();
    const std::string output = mDir.file("logd.out");
    auto daemon = start_daemon(output, 10, true);
    auto logger = make_logger();  // its first record is the version line

    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (long t = 0; t < THREADS; ++t) {
        writers.emplace_back([&logger, t, perThread] {
            for (long s = 0; s < perThread; ++s) {
                logger->info("t={} s={} c={:08x}", t, s, check_word(t, s));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    const double sendMs = ms_since(start);
    ASSERT_EQ(stop_daemon(*daemon), 0) << daemon->Err();
    const double totalMs = ms_since(start);

    // Every line: "[date time][name][INFO] t=T s=S c=C", each thread's S running 0, 1, 2, ...
    std::ifstream in(output);
    const std::string head = "][" + mName + "][INFO] ";
    std::vector<long> next(THREADS, 0);
    long lines = 0;
    long versionLines = 0;
    long bad = 0;
    std::string firstBad;
    std::string line;
    while (std::getline(in, line)) {
        ++lines;
        const std::size_t at = line.find(head);
        const std::string message = at == std::string::npos ? "" : line.substr(at + head.size());
        long t = -1;
        long s = -1;
        unsigned c = 0;
        int used = 0;
        const bool parsed =
            std::sscanf(message.c_str(), "t=%ld s=%ld c=%8x%n", &t, &s, &c, &used) == 3 &&
            static_cast<std::size_t>(used) == message.size();
        if (message == "Norv SDK Version 1.0.x.x") {
            ++versionLines;
        } else if (!parsed || at != 30 || line[0] != '[' || t < 0 || t >= THREADS || s != next[t] ||
                   c != check_word(t, s)) {
            if (bad++ == 0) {
                firstBad = line + (parsed && t >= 0 && t < THREADS
                                       ? " (expected s=" + std::to_string(next[t]) + ")"
                                       : "");
            }
        } else {
            ++next[t];
        }
    }
    EXPECT_EQ(bad, 0) << "first unexpected line: " << firstBad;
    EXPECT_EQ(versionLines, 1);
    for (long t = 0; t < THREADS; ++t) {
        EXPECT_EQ(next[t], perThread) << "thread " << t;
    }
    EXPECT_EQ(lines, THREADS * perThread + 1);
    std::printf(
        "[stress] %d threads x %ld records: %ld lines from velm-logd; sent in %.0f ms, "
        "all written in %.0f ms\n",
        THREADS, perThread, lines, sendMs, totalMs);
    RecordProperty("records_sent", std::to_string(THREADS * perThread + 1));
    RecordProperty("lines_written", std::to_string(lines));
    RecordProperty("duration_ms", std::to_string(static_cast<long>(totalMs)));
}

TEST_F(LogdStressTest, DaemonStoppedWithAFullQueueEachRecordWaitsTheTimeOutAndNoLonger) {
    constexpr long CAPACITY = 4;
    const std::string first = mDir.file("before.out");
    const std::string after = mDir.file("after.out");
    {
        auto daemon = start_daemon(first, CAPACITY, false);
        ASSERT_EQ(stop_daemon(*daemon), 0) << daemon->Err();  // the queue stays
    }
    auto logger = make_logger();  // the version record: 1 of 4
    for (int i = 0; i < CAPACITY - 1; ++i) {
        logger->info("fill {}", i);
    }
    {
        const mqd_t q = ::mq_open(mQueue.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_NE(q, static_cast<mqd_t>(-1));
        mq_attr attr{};
        ::mq_getattr(q, &attr);
        ::mq_close(q);
        ASSERT_EQ(attr.mq_curmsgs, CAPACITY) << "the queue should be full now";
    }

    // The time-out is 500 ms; the caller may wait that long, plus scheduling, and no longer.
    const double timeoutMs = static_cast<double>(Daemon::VELM_LOG_DAEMON_MQ_WRITE_TIMEOUT_MS);
    const double bound =
        timeoutMs + static_cast<double>(velm_test::scaled(std::chrono::milliseconds(1500)).count());
    double longest = 0;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        logger->info("dropped {}", i);
        const double waited = ms_since(start);
        EXPECT_GE(waited, timeoutMs * 0.8) << "a full queue should hold the caller";
        EXPECT_LE(waited, bound);
        longest = std::max(longest, waited);
    }
    // Callers on several threads wait side by side, each for its own time-out only.
    std::vector<double> waits(THREADS * 2, 0.0);
    std::vector<std::thread> callers;
    for (int t = 0; t < THREADS; ++t) {
        callers.emplace_back([&logger, &waits, t] {
            for (int i = 0; i < 2; ++i) {
                const auto start = Clock::now();
                logger->warn("dropped t={} i={}", t, i);
                waits[static_cast<std::size_t>(t * 2 + i)] = ms_since(start);
            }
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    for (double w : waits) {
        EXPECT_LE(w, bound);
        longest = std::max(longest, w);
    }
    std::printf("[stress] full queue: %d records, longest wait %.1f ms (bound %.0f ms)\n",
                3 + THREADS * 2, longest, bound);
    RecordProperty("full_queue_longest_wait_ms", std::to_string(static_cast<long>(longest)));

    // The daemon comes back: the backlog drains and the process's next records arrive.
    auto daemon = start_daemon(after, CAPACITY, true);
    for (int i = 0; i < 5; ++i) {
        logger->info("after {}", i);
    }
    ASSERT_EQ(stop_daemon(*daemon), 0) << daemon->Err();
    std::ifstream in(after);
    std::vector<std::string> messages;
    std::string line;
    const std::string head = "][" + mName + "][";
    while (std::getline(in, line)) {
        const std::size_t at = line.find("] ", line.find(head) + head.size());
        messages.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    const std::vector<std::string> expected{"Norv SDK Version 1.0.x.x",
                                            "fill 0",
                                            "fill 1",
                                            "fill 2",
                                            "after 0",
                                            "after 1",
                                            "after 2",
                                            "after 3",
                                            "after 4"};
    EXPECT_EQ(messages, expected);
}

}  // namespace
