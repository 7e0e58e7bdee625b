// A settings segment shrunk or truncated by another process while loggers map it: the loggers
// go on (zeroed memory takes the segment's place, so its settings count as never written), say
// so once, and take their levels from the other sources. A SIGBUS anywhere else still reaches
// the handler that was there before, or kills the process as it would have without us.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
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

struct ShrinkCase {
    const char* name;
    // The shell command another process runs on the segment's file, $1.
    const char* command;
    bool alwaysHits;  // the loggers certainly touch the segment while it is too short
};

class ShrunkSegmentTest : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrunkSegmentTest, EightThreadsLogOnAndFallBackToTheOtherSources) {
    const ShrinkCase& c = GetParam();
    const std::string loggerName = velm_test::unique_name("velm_shrunk");
    ScopedSegment own(assemble_shm_individual_config_name(loggerName));
    own.reset_valid().set_trace_level(TraceLevel::err);
    // What the segment holds, for a rewrite to put back.
    velm_test::TempDir dir;
    const std::string image = (dir.path() / "record").string();
    {
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&own.data()), sizeof(ClearableLogConfiguration));
    }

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
    const auto shrink = velm_test::Subprocess::Run(
        {"/bin/sh", "-c", c.command, "sh", "/dev/shm/" + own.name(), image}, scaled(20s));
    EXPECT_EQ(shrink.status, 0) << shrink.err;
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

INSTANTIATE_TEST_SUITE_P(
    Writers, ShrunkSegmentTest,
    ::testing::Values(
        ShrinkCase{"TruncatedToZero", "truncate -s 0 \"$1\"", true},
        // Each rewrite empties the file and fills it again: a read in between would fault.
        ShrinkCase{"RewrittenThroughOTrunc",
                   "i=0; while [ $i -lt 300 ]; do cat \"$2\" > \"$1\" || exit 1; i=$((i+1)); done",
                   false}),
    [](const ::testing::TestParamInfo<ShrinkCase>& param_info) {
        return std::string(param_info.param.name);
    });

// A file mapped outside any segment, then truncated: touching it is a SIGBUS the guard must not
// take for its own.
void* gForeignPage = nullptr;

void fault_outside_segments() {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr ? tmp : "/tmp") + "/velm_foreign_XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) {
        _exit(90);
    }
    gForeignPage = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ::unlink(name.c_str());
    if (gForeignPage == MAP_FAILED || ::ftruncate(fd, 0) != 0) {
        _exit(91);
    }
    const volatile char* byte = static_cast<const volatile char*>(gForeignPage);
    (void)*byte;
    _exit(92);  // not reached: the read faults
}

void with_info_handler(int, siginfo_t* info, void*) {
    _exit(info->si_addr == gForeignPage && info->si_code == BUS_ADRERR ? 41 : 40);
}
void plain_handler(int) {
    _exit(42);
}

const char* const SHRUNK =
    "log settings segment velm_log_config_velm_chain.* was shrunk while mapped";

enum class Before { InfoHandler, PlainHandler, Default, Ignored };

// Installs what was there before, then a logger (and with it the guard); the logger's segment is
// truncated and read (the notice on standard error shows the guard took that fault), then a
// SIGBUS comes where the guard must not help.
void run_with(Before before, bool sent) {
    struct sigaction previous {};
    sigemptyset(&previous.sa_mask);
    switch (before) {
        case Before::InfoHandler:
            previous.sa_sigaction = &with_info_handler;
            previous.sa_flags = SA_SIGINFO;
            break;
        case Before::PlainHandler:
            previous.sa_handler = &plain_handler;
            break;
        case Before::Default:
            previous.sa_handler = SIG_DFL;
            break;
        case Before::Ignored:
            previous.sa_handler = SIG_IGN;
            break;
    }
    if (::sigaction(SIGBUS, &previous, nullptr) != 0) {
        _exit(93);
    }
    const std::string loggerName = velm_test::unique_name("velm_chain");
    ScopedSegment own(assemble_shm_individual_config_name(loggerName));
    own.reset_valid().set_trace_level(TraceLevel::err);
    Logger logger({std::make_shared<CountingSink>()}, loggerName, nullptr);
    if (::truncate(("/dev/shm/" + own.name()).c_str(), 0) != 0) {
        _exit(95);
    }
    (void)logger.should_log(TraceLevel::warn);
    if (sent) {
        ::raise(SIGBUS);
        _exit(94);  // a sent SIGBUS is not ours to swallow
    }
    fault_outside_segments();
}

TEST(SigbusElsewhere, GoesToTheHandlerThatWasThereBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_with(Before::InfoHandler, false), ::testing::ExitedWithCode(41), SHRUNK);
    EXPECT_EXIT(run_with(Before::PlainHandler, false), ::testing::ExitedWithCode(42), SHRUNK);
    // Sent by a process: no fault address to go by, so never the guard's.
    EXPECT_EXIT(run_with(Before::InfoHandler, true), ::testing::ExitedWithCode(40), SHRUNK);
}

TEST(SigbusElsewhere, KillsAsTheDefaultActionWould) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_with(Before::Default, false), ::testing::KilledBySignal(SIGBUS), SHRUNK);
    EXPECT_EXIT(run_with(Before::Default, true), ::testing::KilledBySignal(SIGBUS), SHRUNK);
    // Ignoring a fault would only repeat it.
    EXPECT_EXIT(run_with(Before::Ignored, false), ::testing::KilledBySignal(SIGBUS), SHRUNK);
}

}  // namespace
