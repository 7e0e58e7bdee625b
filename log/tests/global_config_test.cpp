// The effective-level rule over all three sources, with the process-wide global segment.
// This executable changes "velm_log_config" and restores it afterwards; CTest runs it alone
// (RUN_SERIAL) because every logger of every other test reads that segment.
#include <gtest/gtest.h>

#include <cstring>

#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"
#include "velm_test/subprocess.hpp"

namespace {

using namespace Velmora::Log;
using velm_log_test::ScopedSegment;
using velm_log_test::TestSink;

// Drives a real logger while the global segment and the logger's own segment change underneath it,
// and checks which records pass and which are marked for flushing. The fixture maps the global
// segment for writing, saves its bytes before each test and puts them back afterwards, also when
// an assertion fails. Tests change a segment, then call probe(), which logs one record per level
// into a collecting sink and returns the outcome as letters. The same logger is kept throughout,
// so each new result shows that it reads the settings live.
class GlobalConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { std::memcpy(&mSaved, &global(), sizeof mSaved); }
    void TearDown() override {
        // Restores the raw image, so a segment that was never written goes back to all zero
        // instead of gaining a layout version.
        std::memcpy(static_cast<void*>(&global()), &mSaved, sizeof mSaved);
        ::shm_unlink(assemble_shm_individual_config_name(mName).c_str());
    }
    ClearableLogConfiguration& global() { return mGlobal.get_data(); }

    // Which of err/info/debug records pass, and which of them are flushed.
    std::pair<std::string, std::string> probe(Logger& logger) {
        // Drops the records of the previous probe, which would otherwise be counted again.
        mSink->clear();
        logger.err("E");
        logger.info("I");
        logger.debug("D");
        std::string passed;
        std::string flushed;
        for (const auto& t : mSink->traces()) {
            passed += t.get_message();
            // Flushing is judged among passed records, so the second string is a subset of the
            // first: {"EI", "E"} means err and info passed and err alone asks for a flush.
            if (t.is_flush_needed()) {
                flushed += t.get_message();
            }
        }
        return {passed, flushed};
    }

    IpcSharedMemory<ClearableLogConfiguration> mGlobal{assemble_shm_global_config_name(),
                                                       std::ios_base::in | std::ios_base::out,
                                                       static_cast<IpcPermMode>(0660)};
    ClearableLogConfiguration mSaved;
    std::string mName = velm_test::unique_name("velm_log_global");
    std::shared_ptr<TestSink> mSink = std::make_shared<TestSink>();
};

TEST_F(GlobalConfigTest, IndividualOverGlobalOverLocalDefault) {
    Logger logger({mSink}, mName, nullptr);  // creates its own segment, all zero
    // The logger maps its own segment for reading, so the test needs a second, writable mapping of
    // the same name.
    IpcSharedMemory<ClearableLogConfiguration> individualMap(
        assemble_shm_individual_config_name(mName), std::ios_base::out,
        static_cast<IpcPermMode>(0660));
    ClearableLogConfiguration& individual = individualMap.get_data();
    auto valid = [](ClearableLogConfiguration& c) {
        // Drops whatever the previous case left behind, then marks the record as written, so its
        // flags count.
        c = ClearableLogConfiguration{};
        c.refresh_spec_version();
        // A plain return would deduce a copy, and the chained setter would then change that copy
        // instead of the segment. The reference wrapper avoids this, hence the get() calls below.
        return std::ref(c);
    };
    auto never_written = [](ClearableLogConfiguration& c) {
        std::memset(static_cast<void*>(&c), 0, sizeof c);
    };
    const struct {
        const char* what;
        std::function<void()> configure;
        std::pair<std::string, std::string> expected;  // passed, flushed
    } cases[] = {
        {"neither segment written: local default debug / off",
         [&] {
             never_written(global());
             never_written(individual);
         },
         {"EID", ""}},
        {"global err, individual never written",
         [&] {
             valid(global()).get().set_trace_level(TraceLevel::err);
             never_written(individual);
         },
         {"E", ""}},
        {"individual flags ignored while its spec version is 0",
         [&] {
             valid(global()).get().set_trace_level(TraceLevel::err);
             // Relies on the previous case having zeroed this segment, so the cases must stay in
             // order. The setters raise the flags but leave the version at 0; if the flags
             // counted, the result would be {"EID", "EID"}.
             individual.set_trace_level(TraceLevel::debug);
             individual.set_flush_level(TraceLevel::debug);
         },
         {"E", ""}},
        {"individual trace level wins over global",
         [&] {
             valid(global()).get().set_trace_level(TraceLevel::err);
             valid(individual).get().set_trace_level(TraceLevel::info);
         },
         {"EI", ""}},
        {"individual without trace level: global trace, individual flush",
         [&] {
             // The two settings are resolved separately: the trace level falls through to the
             // global info, while the flush level err from the logger's own segment beats the
             // global off.
             valid(global()).get().set_trace_level(TraceLevel::info);
             global().set_flush_level(TraceLevel::off);
             valid(individual).get().set_flush_level(TraceLevel::err);
         },
         {"EI", "E"}},
        {"global flags ignored while its spec version is 0",
         [&] {
             never_written(global());
             // Were this honoured, nothing would pass. The local default debug applies instead,
             // and its flush level off leaves the second string empty.
             global().set_trace_level(TraceLevel::off);
             global().set_flush_level(TraceLevel::debug);
             never_written(individual);
         },
         {"EID", ""}},
        {"global off silences everything",
         [&] {
             valid(global()).get().set_trace_level(TraceLevel::off);
             // The most generous flush level cannot bring back a record that the trace level has
             // already stopped.
             global().set_flush_level(TraceLevel::debug);
             never_written(individual);
         },
         {"", ""}},
    };
    for (const auto& c : cases) {
        c.configure();
        EXPECT_EQ(probe(logger), c.expected) << c.what;
    }
}

// Here another process does the writing, through the command-line settings tool. The logger's own
// segment is new and all zero, so the global values decide.
TEST_F(GlobalConfigTest, SettingsWriterChangesARunningLoggerThroughTheGlobalSegment) {
    Logger logger({mSink}, mName, nullptr);
    auto cfg = [](std::vector<std::string> args) {
        args.insert(args.begin(), VELM_LOGCFG_PATH);
        return velm_test::Subprocess::Run(args, velm_test::scaled(std::chrono::seconds(10)));
    };
    ASSERT_EQ(cfg({"set", "trace-level", "err"}).status, 0);
    // Compares the passed records alone: the flush level has not been set yet and depends on what
    // the segment held before.
    EXPECT_EQ(probe(logger).first, "E");
    EXPECT_FALSE(logger.should_log(TraceLevel::info));
    ASSERT_EQ(cfg({"set", "trace-level", "debug", "flush-level", "info"}).status, 0);
    // One call changed both settings. Debug lets all three records pass, and flush level info
    // marks err and info but not debug.
    EXPECT_EQ(probe(logger), std::make_pair(std::string("EID"), std::string("EI")));
    const auto shown = cfg({"show"});
    // Checks just the start of the output. Version 1 shows that the segment counts as written
    // after the tool has run.
    EXPECT_EQ(shown.out.rfind("segment: velm_log_config\nspec-version: 1\n", 0), 0u) << shown.out;
}

}  // namespace
