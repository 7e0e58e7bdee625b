// Loggers against instrumented sinks: name rule, the record a logger starts with, the
// effective-level rule (individual segment over the local default), flushing, failing sinks,
// the worker's lifetime, and what a rejected record costs.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace Velmora::Log;
using velm_log_test::LoggerSegment;
using velm_log_test::TestSink;

// Counts how often it is formatted, to prove a rejected record is never formatted.
struct Counted {
    // One counter serves the whole test process, so a test that reads it sets it to zero first and
    // compares only what it caused itself.
    static inline std::atomic<int> formats{0};
};

}  // namespace

// The specialization has to stand outside the unnamed namespace and ahead of the first log call
// that takes a Counted, because the format check at that call needs it.
template <>
struct fmt::formatter<Counted> {
    // Returning begin() consumes no format specification, so a Counted can be written as {} only;
    // something like {:x} is rejected.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(const Counted&, FormatContext& ctx) const {
        Counted::formats.fetch_add(1);
        return fmt::format_to(ctx.out(), "counted");
    }
};

namespace {

// Exposes the metadata, to post work to the logger's own worker.
class ExposedLogger : public Logger {
  public:
    using Logger::Logger;
    // mMeta is protected in Logger, so only a derived class can hand it out. The reference is
    // valid as long as the logger lives.
    LoggerMeta& meta() { return *mMeta; }
};

// Member order matters: mSegment is built from mName, and both exist before a test body creates a
// logger. The segment therefore already holds its pinned settings when LoggerMeta opens it by
// name, and it is unlinked only after the loggers local to the test are gone.
class LoggerTest : public ::testing::Test {
  protected:
    std::string mName = velm_test::unique_name("velm_log_lt");
    LoggerSegment mSegment{mName};  // pinned to debug / no flush; tests change it live
    std::shared_ptr<TestSink> mSink = std::make_shared<TestSink>();

    std::unique_ptr<Logger> make_logger() {
        // The list type is spelled out because make_unique cannot deduce a bare braced list. The
        // null formatter makes the constructor create a BasicFormatter.
        auto logger = std::make_unique<Logger>(
            std::initializer_list<std::shared_ptr<BaseSink>>{mSink}, mName, nullptr);
        // Delivery runs on the calling thread, so the record has arrived by the time the
        // constructor returns and one clear is enough, with no waiting.
        mSink->clear();  // drop the start-up record
        return logger;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& t : mSink->traces()) {
            out.push_back(t.get_message());
        }
        return out;
    }
};

TEST_F(LoggerTest, StartsWithOneVersionRecordToEverySink) {
    auto second = std::make_shared<TestSink>();
    Logger logger({mSink, second}, mName, nullptr);
    for (const auto& sink : {mSink, second}) {
        auto traces = sink->traces();
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].get_level(), TraceLevel::info);
        EXPECT_EQ(traces[0].get_logger_name(), mName);
        EXPECT_EQ(traces[0].get_message(), "Norv SDK Version 1.0.x.x");
        // The fixture's flush level is off, which ranks below err, so the test "level <= flush
        // level" fails for info.
        EXPECT_FALSE(traces[0].is_flush_needed());
    }
    EXPECT_EQ(logger.get_name(), mName);
}

TEST(LoggerName, AcceptsTheNameRuleAndRejectsEverythingElse) {
    // Taken before the first logger, so the check at the end covers both paths: accepted loggers
    // join their worker on destruction, and rejected names throw before a worker is started.
    const std::size_t threads = velm_test::thread_count();
    for (const char* suffix : {"DARAdedirorereVeva", "a.b-c_D9", "123"}) {
        const std::string name = velm_test::unique_name("n") + suffix;
        {
            Logger logger({}, name, nullptr);
            EXPECT_EQ(logger.get_name(), name);
        }
        ::shm_unlink(assemble_shm_individual_config_name(name).c_str());
    }
    // The rule is tested byte by byte against ASCII ranges, so both bytes of the UTF-8 letter fail
    // it although it is a letter to a reader.
    for (const std::string bad : {"with space", "sl/ash", "co:lon", "caf\xC3\xA9", "tab\t"}) {
        try {
            Logger logger({}, bad, nullptr);
            // A non-fatal failure, so the remaining names are still tried.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "Logger name shall consist only of alphanumeric characters, underscores "
                         "(_), hyphens (-), or periods (.)");
        }
        // On Linux, POSIX shared memory shows up under /dev/shm. The name is checked before
        // LoggerMeta, which opens the segments, is built, so no entry may exist here.
        struct stat st {};
        EXPECT_NE(::stat(("/dev/shm/" + assemble_shm_individual_config_name(bad)).c_str(), &st), 0)
            << "a rejected name opened a segment";
    }
    EXPECT_TRUE(velm_test::thread_count_becomes(threads)) << velm_test::thread_count();
}

TEST(LoggerName, EmptyNameIsTheProgramName) {
    std::ifstream comm("/proc/self/comm");
    std::string program;
    // Reads one word, as get_program_name_ does, so both sides agree even if the kernel has
    // shortened the name or it contains a space.
    comm >> program;
    ASSERT_FALSE(program.empty());
    {
        Logger logger({}, "", nullptr);
        EXPECT_EQ(logger.get_name(), program);
    }
    ::shm_unlink(assemble_shm_individual_config_name(program).c_str());
}

// Individual segment, else (global, tested on its own) the local default; changes written
// into the segment apply to the very next call.
TEST_F(LoggerTest, EffectiveTraceLevelFollowsTheLiveSegment) {
    auto logger = make_logger();
    // Refers to the shared mapping itself: an assignment through seg is what the logger reads at
    // its next call, with no reload_config() in between.
    auto& seg = mSegment.data();
    // The cases run in order on one segment and one logger, and the last relies on what came
    // before: the zeroed version keeps the segment out of the decision, so the local default
    // shows. In the out-of-range case 0xFFFFFFFF is the largest unsigned value, so each level is
    // <= it; a signed comparison would see -1 and reject them.
    const struct {
        const char* what;
        std::function<void()> configure;
        std::vector<std::string> expected;
    } cases[] = {
        {"debug admits all", [&] { seg.set_trace_level(TraceLevel::debug); }, {"E", "W", "I", "D"}},
        {"err admits err", [&] { seg.set_trace_level(TraceLevel::err); }, {"E"}},
        {"info", [&] { seg.set_trace_level(TraceLevel::info); }, {"E", "W", "I"}},
        {"off rejects all", [&] { seg.set_trace_level(TraceLevel::off); }, {}},
        {"out-of-range compares unsigned",
         [&] { seg.set_trace_level(static_cast<TraceLevel>(0xFFFFFFFFu)); },
         {"E", "W", "I", "D"}},
        {"flag clear falls back to the local default (debug)",
         [&] {
             // The stored off comes first so that the case proves something: if the flag were not
             // consulted, the leftover value would reject all four records.
             seg.set_trace_level(TraceLevel::off);
             seg.clear_trace_level();
         },
         {"E", "W", "I", "D"}},
        {"spec version 0 is ignored although the flag is set",
         [&] {
             seg = ClearableLogConfiguration{};
             seg.set_trace_level(TraceLevel::off);
             // Runs after the setter so that the version is zero whatever was stored before, while
             // the level and its flag stay set.
             std::memset(static_cast<void*>(&seg), 0, 4);
         },
         {"E", "W", "I", "D"}},
        {"local default changed by the logger",
         [&] { logger->set_trace_level(TraceLevel::warn); },
         {"E", "W"}},
    };
    for (const auto& c : cases) {
        c.configure();
        mSink->clear();
        logger->err("E");
        logger->warn("W");
        logger->info("I");
        logger->debug("D");
        EXPECT_EQ(messages(), c.expected) << c.what;
        const std::vector<TraceLevel> levels{TraceLevel::err, TraceLevel::warn, TraceLevel::info,
                                             TraceLevel::debug};
        for (std::size_t i = 0; i < levels.size(); ++i) {
            // The letters stand in the order of levels, so i = 2 gives "I". For the case expecting
            // {"E", "W"} it is not found, and should_log(info) must be false.
            const bool expected = std::find(c.expected.begin(), c.expected.end(),
                                            std::string(1, "EWID"[i])) != c.expected.end();
            EXPECT_EQ(logger->should_log(levels[i]), expected) << c.what << " level " << i;
        }
    }
}

TEST_F(LoggerTest, FlushLevelMarksRecords) {
    auto logger = make_logger();
    const struct {
        TraceLevel flush;
        std::vector<bool> flushed;  // err, info, debug
    } cases[] = {
        {TraceLevel::off, {false, false, false}},
        {TraceLevel::err, {true, false, false}},
        {TraceLevel::debug, {true, true, true}},
    };
    for (const auto& c : cases) {
        // Only the flush level changes; the trace level stays at debug, so all three records
        // arrive in each case and differ only in their mark.
        mSegment.data().set_flush_level(c.flush);
        mSink->clear();
        logger->err("e");
        logger->info("i");
        logger->debug("d");
        auto traces = mSink->traces();
        // Fatal, because the loop below indexes three entries.
        ASSERT_EQ(traces.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(traces[i].is_flush_needed(), c.flushed[i]) << static_cast<int>(c.flush);
        }
    }
}

TEST_F(LoggerTest, RejectedRecordIsNeverFormatted) {
    auto logger = make_logger();
    mSegment.data().set_trace_level(TraceLevel::err);
    Counted::formats = 0;
    // The Counted object itself is still constructed by the caller; what the level test saves is
    // the formatting behind it.
    logger->debug("{}", Counted{});
    logger->info("{}", Counted{});
    EXPECT_EQ(Counted::formats.load(), 0);
    logger->err("{} {}", Counted{}, 42);
    // The message is formatted once before delivery, so this count does not grow with the number
    // of sinks.
    EXPECT_EQ(Counted::formats.load(), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"counted 42"});
}

TEST_F(LoggerTest, ForwardsTheArgumentKindsTheProgramUses) {
    auto logger = make_logger();
    std::string moved = "moved";
    const char* text = "text";
    // The largest 16-bit value: it would print as -1 if the argument were narrowed to a signed
    // short.
    unsigned short port = 65535;
    unsigned char b = 0xAB;
    logger->err("{}", std::move(moved));
    logger->err("{}", text);
    logger->info("{} {}", 7, port);
    // An unsigned char is formatted as a number, so 0xAB gives "AB", and eight of them give
    // sixteen digits.
    logger->info("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b, b, b, b, b, b, b, b);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"moved", "text", "7 65535", "ABABABABABABABAB"}));
}

TEST_F(LoggerTest, ThrowingSinkStopsOnlyThatRecord) {
    auto first = std::make_shared<TestSink>();
    auto failing = std::make_shared<TestSink>();
    auto last = std::make_shared<TestSink>();
    Logger logger({first, failing, last}, mName, nullptr);
    // Armed after construction, so the version record still gets through and the throw hits "one".
    failing->throw_next();
    last->set_result(false);  // a false result is ignored
    // err() is noexcept, so an exception that got past the catch in log_accepted_ would terminate
    // the process. Sinks are served in list order: first has "one" already, and last is not
    // reached.
    EXPECT_NO_THROW(logger.err("one"));
    logger.err("two");
    EXPECT_EQ(first->traces().size(), 3u);    // version, one, two
    EXPECT_EQ(failing->traces().size(), 2u);  // version, two
    ASSERT_EQ(last->traces().size(), 2u);     // version, two
    EXPECT_EQ(last->traces()[1].get_message(), "two");
}

TEST_F(LoggerTest, LoggerWithoutSinksAcceptsRecords) {
    Logger logger({}, mName, nullptr);
    EXPECT_TRUE(logger.should_log(TraceLevel::debug));
    EXPECT_NO_THROW(logger.info("nobody hears {}", 1));
}

TEST_F(LoggerTest, BindingRunsInitThenLoadConfigAndRebindingReplacesTheMetadata) {
    Logger first({mSink}, mName, nullptr);
    const std::string other = velm_test::unique_name("velm_log_lt_other");
    LoggerSegment otherSegment(other);
    // Binds the same sink while the first logger is still alive, so the later hook names can only
    // come from replaced metadata, not from an expired pointer.
    Logger second({mSink}, other, nullptr);
    EXPECT_EQ(mSink->hooks(), (std::vector<std::string>{"init:" + mName, "load_config:" + mName,
                                                        "init:" + other, "load_config:" + other}));
}

TEST_F(LoggerTest, DestroyedRightAfterConstructionJoinsItsWorker) {
    const std::size_t threads = velm_test::thread_count();
    // Repeated because the destructor may ask the loop to stop before the worker has entered it;
    // stop_task_queue_ then has to retry until the request lands.
    for (int i = 0; i < 50; ++i) {
        Logger logger({mSink}, mName, nullptr);
        EXPECT_TRUE(velm_test::thread_count_becomes(threads + 1)) << velm_test::thread_count();
    }
    EXPECT_TRUE(velm_test::thread_count_becomes(threads)) << velm_test::thread_count();
}

TEST_F(LoggerTest, FailedBindingStopsTheWorkerAndPassesTheException) {
    const std::size_t threads = velm_test::thread_count();
    auto good = std::make_shared<TestSink>();
    auto bad = std::make_shared<TestSink>();
    // Thrown from init(), which runs during bind_logger, when the worker has already been started
    // and the good sink is bound.
    bad->onInit = [] { throw std::logic_error("cannot bind"); };
    try {
        Logger logger({good, bad}, mName, nullptr);
        FAIL() << "constructed with a sink that cannot bind";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "cannot bind");
    }
    // A constructor that throws does not get its destructor run, so its own catch block must stop
    // the loop. Otherwise destroying the std::async future would wait for a worker that does not
    // end.
    EXPECT_TRUE(velm_test::thread_count_becomes(threads)) << velm_test::thread_count();
    // The version record is sent only after every sink is bound, so even the sink that bound
    // successfully has received nothing.
    EXPECT_TRUE(good->traces().empty());
}

TEST_F(LoggerTest, WorkerRunsPostedTasksAndATaskFailureDoesNotEndTheProcess) {
    // Both promises are declared outside the block because the tasks hold them by reference; they
    // must outlive the logger, whose destructor joins the worker.
    std::promise<std::thread::id> ran;
    std::promise<void> failed;
    {
        ExposedLogger logger({}, mName, nullptr);
        logger.meta().get_task_queue().add_pending_task(
            [&ran] { ran.set_value(std::this_thread::get_id()); });
        auto worker = ran.get_future();
        ASSERT_EQ(worker.wait_for(velm_test::scaled(std::chrono::seconds(5))),
                  std::future_status::ready);
        EXPECT_NE(worker.get(), std::this_thread::get_id());
        logger.meta().get_task_queue().add_pending_task([&failed] {
            // Signals before throwing, so the test knows the task has begun. The destructor may
            // then run before or after the throw; in both cases the exception surfaces at the
            // future's get() and is dropped there.
            failed.set_value();
            throw std::runtime_error("task failed");
        });
        failed.get_future().wait();
    }  // the destructor must return, not terminate
    SUCCEED();
}

}  // namespace
