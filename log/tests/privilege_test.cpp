// Settings segments that a process may only read, or not open at all: a program run as another
// user obeys what it can read, leaves out what it cannot (saying so once) and goes on; a change
// by the segment's owner is obeyed at the next call. Opening a segment never shrinks it.
//
// The cases with another user change the global segment "velm_log_config" and put it back
// afterwards; CTest runs them alone (RUN_SERIAL) because every logger reads that segment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"
#include "velm_test/other_user.hpp"
#include "velm_test/subprocess.hpp"

namespace {

using namespace Velmora::Log;
using namespace std::chrono_literals;
using velm_log_test::TestSink;
using velm_test::scaled;
using velm_test::SegmentGuard;
using velm_test::Subprocess;

const char* const LEFT_OUT = "velm-log: log settings segment ";

// Writes a settings record with a trace level into a segment, creating it if need be.
void write_trace_level(const std::string& segment, TraceLevel level) {
    IpcSharedMemory<ClearableLogConfiguration> shm(segment, std::ios_base::in | std::ios_base::out,
                                                   static_cast<IpcPermMode>(0660));
    shm.get_data() = ClearableLogConfiguration{};
    shm.get_data().refresh_spec_version();
    shm.get_data().set_trace_level(level);
}

// Which of the round's records ("r1 E", "r1 I", "r1 D") the program logged: e.g. "EI".
std::string logged(const std::string& out, const std::string& round) {
    std::string letters;
    for (const char* level : {"ERROR] ", "INFO] ", "DEBUG] "}) {
        const std::string record = std::string(level) + round + " " + level[0];
        if (out.find(record) != std::string::npos) {
            letters += level[0];
        }
    }
    return letters;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

struct AccessCase {
    const char* name;
    mode_t ownMode;     // the logger's own segment (trace level err, then debug)
    mode_t globalMode;  // the global segment (trace level info)
    bool sharedGroup;   // the segments belong to the shared group and the reader is in it
    bool readerInGroup;
    const char* firstRound;   // logged by the other user before the owner's change
    const char* secondRound;  // and after it
    bool ownLeftOut;          // the other user says it goes without its own segment
    bool globalLeftOut;
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.name;
}

class OtherUserLogTest : public ::testing::TestWithParam<AccessCase> {
  protected:
    void SetUp() override {
        const std::string why = velm_test::can_run_as_other_user();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // Runs the probe (as root or as the other user) with the segments as the case sets them:
    // own err, global info; after round 1 the owner raises the own segment to debug.
    using Run = Subprocess::Result;
    Run run_probe(const AccessCase& c, bool otherUser) {
        SegmentGuard global(assemble_shm_global_config_name());
        SegmentGuard own(assemble_shm_individual_config_name(mName));
        write_trace_level(own.name(), TraceLevel::err);
        write_trace_level(global.name(), TraceLevel::info);
        const gid_t group = c.sharedGroup ? velm_test::SHARED_GID : 0;
        velm_test::set_segment_access(own.name(), c.ownMode, group);
        velm_test::set_segment_access(global.name(), c.globalMode, group);

        std::vector<std::string> argv = {VELM_LOG_PRIVILEGE_PROBE_PATH, mName};
        std::vector<std::string> env;
        if (otherUser) {
            const auto staged = velm_test::stage_for_other_user(
                mDir.path(), VELM_LOG_PRIVILEGE_PROBE_PATH, {VELM_LOG_C_LIBRARY_PATH});
            argv = velm_test::as_other_user({staged.path, mName}, c.readerInGroup);
            env.push_back(staged.libraryPath);
        }
        Subprocess probe(argv, env);
        EXPECT_TRUE(probe.WaitForOutput("waiting\n", scaled(10s))) << probe.Out() << probe.Err();
        write_trace_level(own.name(), TraceLevel::debug);
        probe.Signal(SIGUSR1);
        const int status = probe.Wait(scaled(10s));
        return {status, probe.Out(), probe.Err()};
    }

    std::string mName = velm_test::unique_name("velm_priv");
    velm_test::TempDir mDir;
};

TEST_P(OtherUserLogTest, ObeysWhatItMayReadAndGoesOnWithoutTheRest) {
    const AccessCase& c = GetParam();
    const Run root = run_probe(c, false);
    const Run other = run_probe(c, true);

    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(other.status, root.status) << other.err;
    EXPECT_EQ(logged(root.out, "r1"), "E");
    EXPECT_EQ(logged(root.out, "r2"), "EID");
    EXPECT_EQ(logged(other.out, "r1"), c.firstRound) << other.out;
    EXPECT_EQ(logged(other.out, "r2"), c.secondRound) << other.out;

    // Once per segment, although the program made two loggers, with the name and the reason.
    const std::string own = assemble_shm_individual_config_name(mName);
    const std::string ownNotice = LEFT_OUT + own + " left out (";
    const std::string globalNotice = LEFT_OUT + assemble_shm_global_config_name() + " left out (";
    EXPECT_EQ(count(other.err, ownNotice), c.ownLeftOut ? 1u : 0u) << other.err;
    EXPECT_EQ(count(other.err, globalNotice), c.globalLeftOut ? 1u : 0u) << other.err;
    if (c.ownLeftOut) {
        EXPECT_NE(other.err.find(own + ": Permission denied)"), std::string::npos) << other.err;
    }
    EXPECT_EQ(root.err.find(LEFT_OUT), std::string::npos) << root.err;
}

INSTANTIATE_TEST_SUITE_P(
    Segments, OtherUserLogTest,
    ::testing::Values(
        AccessCase{"WorldReadable", 0644, 0644, false, false, "E", "EID", false, false},
        AccessCase{"GroupReadableReaderInGroup", 0640, 0640, true, true, "E", "EID", false, false},
        // Neither segment can be opened: the local default (debug) applies.
        AccessCase{"GroupReadableReaderOutside", 0640, 0640, true, false, "EID", "EID", true, true},
        AccessCase{"OwnerOnly", 0600, 0600, false, false, "EID", "EID", true, true},
        // Its own segment is closed to it, the global one is not: global info applies.
        AccessCase{"OwnClosedGlobalReadable", 0600, 0644, false, false, "EI", "EI", true, false}),
    [](const ::testing::TestParamInfo<AccessCase>& param_info) {
        return std::string(param_info.param.name);
    });

// What a logger does to an existing segment's size: grown to the record when smaller (contents
// kept), never shrunk (the bytes of a larger segment past the record stay).
TEST(SegmentSize, GrownWhenSmallerNeverShrunk) {
    const struct {
        off_t before;
        off_t after;
    } cases[] = {{64, 200}, {200, 200}, {256, 256}};
    for (const auto& c : cases) {
        const std::string loggerName = velm_test::unique_name("velm_size");
        SegmentGuard own(assemble_shm_individual_config_name(loggerName));
        const int fd = ::shm_open(own.name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, c.before), 0);
        const std::string marks(static_cast<std::size_t>(c.before), '\x5a');
        ASSERT_EQ(::pwrite(fd, marks.data(), marks.size(), 0), c.before);
        {
            Logger logger({std::make_shared<TestSink>()}, loggerName, nullptr);
            logger.info(FMT_STRING("opened"));
        }
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, c.after) << "from " << c.before;
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), st.st_size);
        EXPECT_EQ(bytes.substr(0, marks.size()), marks) << "from " << c.before;
        EXPECT_EQ(bytes.find_first_not_of('\0', marks.size()), std::string::npos);
        ::close(fd);
    }
}

// A FIFO under a segment's name would block an open for reading: it is left out at once.
TEST(SegmentKind, AFifoIsLeftOutWithoutBlocking) {
    const std::string loggerName = velm_test::unique_name("velm_fifo");
    SegmentGuard own(assemble_shm_individual_config_name(loggerName));
    ASSERT_EQ(::mkfifo(("/dev/shm/" + own.name()).c_str(), 0644), 0);
    auto sink = std::make_shared<TestSink>();
    testing::internal::CaptureStderr();
    {
        Logger logger({sink}, loggerName, nullptr);
        logger.err(FMT_STRING("still logs"));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(LEFT_OUT + own.name() + " left out (Failed to open shared memory " +
                       own.name() + ": Invalid argument)"),
              std::string::npos)
        << err;
    ASSERT_FALSE(sink->traces().empty());
    EXPECT_EQ(sink->traces().back().get_message(), "still logs");
}

}  // namespace
