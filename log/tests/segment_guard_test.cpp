// A settings segment shrunk or truncated by another process while loggers map it: the loggers
// go on (zeroed memory takes the segment's place, so its settings count as never written), say
// so once, and take their levels from the other sources. A SIGBUS anywhere else still reaches
// the handler that was there before, or kills the process as it would have without us.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"
#include "velm_test/subprocess.hpp"

namespace {

using namespace Velmora::Log;
using namespace std::chrono_literals;
using velm_log_test::ScopedSegment;
using velm_test::scaled;

const char* const NOTICE = "velm-log: log settings segment ";

// Counts records per level: eight busy threads would make a recording sink the bottleneck.
class CountingSink : public BaseSink {
  public:
    bool sink(const RuntimeTrace& trace) override {
        mCounts[static_cast<std::size_t>(trace.get_level()) % 5].fetch_add(1);
        return true;
    }
    std::size_t count(TraceLevel level) const {
        return mCounts[static_cast<std::size_t>(level)].load();
    }

  private:
    std::atomic<std::size_t> mCounts[5] = {};
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// Runs `work` in a child process (another process, as a writer of the segment would be) and
// returns its exit status. The child makes only system calls: the parent has threads.
template <class Work>
int in_child(Work work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        _exit(work());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ShrinkCase {
    const char* name;
    int rewrites;     // 0: truncate to 0 bytes once; else rewrites through O_TRUNC
    bool alwaysHits;  // the loggers certainly touch the segment while it is too short
};

class ShrunkSegmentTest : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrunkSegmentTest, EightThreadsLogOnAndFallBackToTheOtherSources) {
    const ShrinkCase& c = GetParam();
    const std::string loggerName = velm_test::unique_name("velm_shrunk");
    ScopedSegment own(assemble_shm_individual_config_name(loggerName));
    own.reset_valid().set_trace_level(TraceLevel::err);
    const std::string path = "/dev/shm/" + own.name();
    const ClearableLogConfiguration image = own.data();  // what a rewrite puts back

    auto sink = std::make_shared<CountingSink>();
    testing::internal::CaptureStderr();
    auto logger = std::make_unique<Logger>(std::initializer_list<std::shared_ptr<BaseSink>>{sink},
                                           loggerName, nullptr);
    // Without its own segment, this logger decides as the other sources say.
    Logger reference({std::make_shared<CountingSink>()}, velm_test::unique_name("velm_ref"),
                     nullptr);
    ASSERT_FALSE(logger->should_log(TraceLevel::warn));

    constexpr int THREADS = 8;
    std::atomic<bool> stop{false};
    std::atomic<long> calls[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                logger->info("thread {} info", t);
                logger->err("thread {} err", t);
                calls[t].fetch_add(1);
            }
        });
    }
    // Every thread has logged, before and after the other process is done.
    const auto each_thread_reaches = [&](const std::vector<long>& floor) {
        return velm_test::wait_until(
            [&] {
                for (int t = 0; t < THREADS; ++t) {
                    if (calls[t].load() < floor[static_cast<std::size_t>(t)]) {
                        return false;
                    }
                }
                return true;
            },
            scaled(20s));
    };
    EXPECT_TRUE(each_thread_reaches(std::vector<long>(THREADS, 100)));
    const int shrunk = in_child([&] {
        if (c.rewrites == 0) {
            return ::truncate(path.c_str(), 0) == 0 ? 0 : 1;
        }
        for (int i = 0; i < c.rewrites; ++i) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0 || ::write(fd, &image, sizeof image) != static_cast<ssize_t>(sizeof image)) {
                return 1;
            }
            ::close(fd);
        }
        return 0;
    });
    EXPECT_EQ(shrunk, 0);
    std::vector<long> after;
    for (const auto& n : calls) {
        after.push_back(n.load() + 1000);
    }
    EXPECT_TRUE(each_thread_reaches(after));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    const bool replaced = own.data().get_spec_version() == 0 || c.alwaysHits;
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string notice = NOTICE + own.name() + " was shrunk while mapped";
    const std::size_t notices = occurrences(err, notice);
    if (c.alwaysHits) {
        EXPECT_EQ(notices, 1u) << err;
    } else {
        EXPECT_LE(notices, 1u) << err;
    }
    EXPECT_GT(sink->count(TraceLevel::err), 0u);
    if (notices == 1) {
        // The segment's err no longer holds: the logger decides as one without its segment.
        for (TraceLevel level :
             {TraceLevel::err, TraceLevel::warn, TraceLevel::info, TraceLevel::debug}) {
            EXPECT_EQ(logger->should_log(level), reference.should_log(level))
                << static_cast<int>(level);
        }
    } else {
        EXPECT_FALSE(replaced);
        EXPECT_FALSE(logger->should_log(TraceLevel::warn));
        EXPECT_EQ(sink->count(TraceLevel::info), 0u);
    }
    logger.reset();
}

INSTANTIATE_TEST_SUITE_P(Writers, ShrunkSegmentTest,
                         ::testing::Values(ShrinkCase{"TruncatedToZero", 0, true},
                                           // Each rewrite empties the file and fills it again: a
                                           // read in between would fault.
                                           ShrinkCase{"RewrittenThroughOTrunc", 300, false}),
                         [](const ::testing::TestParamInfo<ShrinkCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// What stood before the guard, and a SIGBUS where the guard must not help (sigbus_probe.cpp): the
// probe first shows that the guard took the fault of its own truncated segment (the notice), then
// ends as that earlier disposition decides.
TEST(SigbusElsewhere, GoesWhereItWouldHaveGoneWithoutTheGuard) {
    const struct {
        const char* before;
        const char* fault;
        int status;  // exit status, or 128 + signal
    } cases[] = {
        {"info-handler", "fault", 41},   // called with the fault's siginfo
        {"plain-handler", "fault", 42},  // called without
        {"info-handler", "sent", 40},    // sent by a process: no address, never the guard's
        {"default", "fault", 128 + SIGBUS}, {"default", "sent", 128 + SIGBUS},
        {"ignored", "fault", 128 + SIGBUS},  // ignoring a fault would only repeat it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.fault);
        const std::string loggerName = velm_test::unique_name("velm_chain");
        const auto r = velm_test::Subprocess::Run(
            {VELM_LOG_SIGBUS_PROBE_PATH, c.before, c.fault, loggerName}, scaled(20s));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(occurrences(r.err, NOTICE + assemble_shm_individual_config_name(loggerName) +
                                         " was shrunk while mapped"),
                  1u)
            << r.err;
        ::shm_unlink(assemble_shm_individual_config_name(loggerName).c_str());
    }
}

}  // namespace
