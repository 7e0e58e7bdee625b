// The example service and the norv-ipc client as black boxes: real processes, real sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include "velm_test/other_user.hpp"
#include "velm_test/subprocess.hpp"
#include "velm_test/test_support.hpp"

namespace {

using std::chrono::seconds;
using velm_test::scaled;
using velm_test::Subprocess;

// Fixture that gives each test its own service process, listening on three ipc sockets in a
// temporary directory, and drives it from outside through the client program. SetUp returns once
// the service has printed "serving", so a test may call it at once; TearDown sends SIGTERM and
// waits for the exit. A test may replace or reset mService to control the process itself.
class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mService = std::make_unique<Subprocess>(
            std::vector<std::string>{NORV_IPC_EXAMPLE_PATH, "--sync", mSync, "--async", mAsync,
                                     "--pub", mPub, "--workers", "2"},
            std::vector<std::string>{});
        // If this fails, gtest skips the test body but still runs TearDown, which then stops
        // whatever was started.
        ASSERT_TRUE(mService->WaitForOutput("serving", scaled(seconds(10)))) << mService->Err();
    }
    void TearDown() override {
        // Null when a test has already stopped and reset the service, as
        // ServiceStopsCleanlyOnEitherSignal does.
        if (mService) {
            mService->Signal(SIGTERM);
            mService->Wait(scaled(seconds(10)));
        }
    }

    using Result = Subprocess::Result;
    static Result cli(std::vector<std::string> args) {
        // The program path goes in front, so cli({}) runs the client with no arguments at all.
        args.insert(args.begin(), NORV_IPC_CLI_PATH);
        return Subprocess::Run(args, scaled(seconds(20)));
    }

    // Must stay the first member: the URL initialisers below use it, and, as members are destroyed
    // in reverse order, the service object goes before the directory that holds its sockets.
    velm_test::TempDir mDir;
    std::string mSync = "ipc://" + mDir.file("sync");
    std::string mAsync = "ipc://" + mDir.file("async");
    std::string mPub = "ipc://" + mDir.file("pub");
    std::unique_ptr<Subprocess> mService;
};

TEST_F(ToolsTest, CallPrintsStatusAndAnswer) {
    // Both the synchronous and the asynchronous socket must give the same answers.
    for (const std::string& url : {mSync, mAsync}) {
        SCOPED_TRACE(url);
        Result echo = cli({"call", url, "56", "--text", "hello"});
        EXPECT_EQ(echo.status, 0) << echo.err;
        EXPECT_NE(echo.out.find("status: 0 (NORV_STATUS_OK)"), std::string::npos) << echo.out;
        EXPECT_NE(echo.out.find("hex: 68 65 6c 6c 6f"), std::string::npos) << echo.out;
        EXPECT_NE(echo.out.find("text: hello"), std::string::npos) << echo.out;

        // Spaces between the digits are optional on input: "00 ff10" is the three bytes 00, ff and
        // 10, printed back one by one. For these bytes the client prints no text line.
        Result hex = cli({"call", url, "56", "--hex", "00 ff10"});
        EXPECT_EQ(hex.status, 0);
        EXPECT_NE(hex.out.find("hex: 00 ff 10"), std::string::npos) << hex.out;
        EXPECT_EQ(hex.out.find("text:"), std::string::npos) << hex.out;

        // A failing command is still an answer: its status is printed, the exit status is 0.
        Result failed = cli({"call", url, "57", "--text", "17"});
        EXPECT_EQ(failed.status, 0);
        // Command 57 answers with the status named in its payload: "17" comes back as status 17.
        EXPECT_NE(failed.out.find("status: 17 (NORV_STATUS_ALREADY_EXISTS)"), std::string::npos)
            << failed.out;
    }
}

TEST_F(ToolsTest, TimeOutsAndTransportErrorsExitNonZero) {
    Result slow = cli({"call", mAsync, "58", "--text", "3000", "--timeout", "200"});
    // The client's exit statuses, as these tests pin them: 0 for any answer, 1 for a bad command
    // line, 2 for a time-out and 3 for a transport error.
    EXPECT_EQ(slow.status, 2) << slow.out << slow.err;
    // The synchronous socket is not held up by the slow asynchronous request.
    EXPECT_EQ(cli({"call", mSync, "56", "--timeout", "5000"}).status, 0);

    // Nothing listens: a transport error at once, not a time-out (a long one here, so that the
    // bound leaves room for a slow start of the program).
    const auto start = std::chrono::steady_clock::now();
    Result nobody = cli({"call", "ipc://" + mDir.file("nobody"), "56", "--timeout", "60000"});
    EXPECT_EQ(nobody.status, 3) << nobody.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(seconds(15)));
    // Unlike call above, listen on an address without a publisher keeps waiting and ends as a
    // time-out, 2 and not 3.
    Result quiet = cli({"listen", "ipc://" + mDir.file("nobody"), "--timeout", "200"});
    EXPECT_EQ(quiet.status, 2);
}

TEST_F(ToolsTest, ListenPrintsTheCounterEvents) {
    Result events = cli({"listen", mPub, "--count", "2", "--timeout", "5000"});
    EXPECT_EQ(events.status, 0) << events.err;
    // Matches three consecutive output lines up to the start of the payload; the four payload
    // bytes are left open, since the counter's value depends on when the client connected.
    const auto first = events.out.find("event: 28\nlength: 4\nhex: ");
    // Has to be fatal: npos + 1 wraps to 0, so the search below would start again from the
    // beginning.
    ASSERT_NE(first, std::string::npos) << events.out;
    EXPECT_NE(events.out.find("event: 28", first + 1), std::string::npos) << events.out;
}

TEST_F(ToolsTest, HelpAndBadCommandLines) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"call", "--help"}, {"listen", "--help"}}) {
        Result help = cli(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("usage: norv-ipc"), std::string::npos);
        EXPECT_NE(help.out.find("ipc://PATH, tcp://HOST:PORT or inproc://NAME"), std::string::npos)
            << help.out;
    }
    EXPECT_NE(cli({"--help"}).out.find("<cmd> (0..63)"), std::string::npos);
    EXPECT_EQ(cli({}).status, 1);
    EXPECT_EQ(cli({"call", mSync}).status, 1);
    // 63 is the highest number accepted. Exit status 0 says only that an answer came, whatever
    // status it carried.
    EXPECT_EQ(cli({"call", mSync, "63"}).status, 0);
    // 64 is the first number past the range. Cut down to the protocol's 8-bit command, 256 would
    // become 0 and -1 would become 255, so the check has to come before any narrowing.
    for (const char* cmd : {"64", "256", "-1"}) {
        Result out_of_range = cli({"call", mSync, cmd});
        EXPECT_EQ(out_of_range.status, 1) << cmd;
        EXPECT_NE(out_of_range.err.find("<cmd> is a number from 0 to 63"), std::string::npos);
    }
    // A URL the library would refuse is a bad command line that says which schemes there are.
    const std::string too_long = "ipc://" + std::string(64, 'a');  // a URL has at most 63
    // No scheme, an unknown scheme and an over-long URL (6 + 64 = 70 characters), tried across
    // both subcommands. Element 1 of each row is the URL, which the checks below rely on.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"call", "/tmp/x", "43"},
                                               {"call", "nosuch://where", "56"},
                                               {"call", too_long, "56"},
                                               {"listen", mDir.file("pub"), "--timeout", "200"},
                                               {"listen", too_long}}) {
        SCOPED_TRACE(args[1]);
        Result bad_url = cli(args);
        EXPECT_EQ(bad_url.status, 1);
        const std::string first_line = bad_url.err.substr(0, bad_url.err.find('\n'));
        // rfind with position 0 can match only at the very start, so this is a "starts with" test:
        // the message must open with the program name and quote the URL as given.
        EXPECT_EQ(first_line.rfind("norv-ipc: URL \"" + args[1] + "\" ", 0), 0u) << first_line;
        for (const char* scheme : {"ipc://", "tcp://", "inproc://"}) {
            EXPECT_NE(first_line.find(scheme), std::string::npos) << first_line;
        }
    }
    // Three hex digits do not make whole bytes.
    EXPECT_EQ(cli({"call", mSync, "56", "--hex", "abc"}).status, 1);
    EXPECT_EQ(cli({"frobnicate"}).status, 1);

    Subprocess help({NORV_IPC_EXAMPLE_PATH, "--help"}, {});
    EXPECT_EQ(help.Wait(scaled(seconds(10))), 0);
    EXPECT_NE(help.Out().find("usage: norv-ipc-example-service"), std::string::npos);
    // Giving --sync alone is a bad command line too.
    Subprocess missing({NORV_IPC_EXAMPLE_PATH, "--sync", mSync}, {});
    EXPECT_EQ(missing.Wait(scaled(seconds(10))), 1);
    // Only --sync is wrong here. The fixture's own service is still running on mAsync and mPub,
    // yet the complaint about the URL must be the first thing on standard error.
    for (const std::string& url : {std::string("/tmp/x"), too_long}) {
        Subprocess bad({NORV_IPC_EXAMPLE_PATH, "--sync", url, "--async", mAsync, "--pub", mPub},
                       {});
        EXPECT_EQ(bad.Wait(scaled(seconds(10))), 1);
        const std::string err = bad.Err();
        EXPECT_EQ(err.rfind("norv-ipc-example-service: URL \"" + url + "\" ", 0), 0u) << err;
        for (const char* scheme : {"ipc://", "tcp://", "inproc://"}) {
            EXPECT_NE(err.find(scheme), std::string::npos) << err;
        }
    }
}

// --allow restricts a command to the listed users (this test's user is not among them) and
// leaves the others open; a malformed rule is a bad command line.
TEST_F(ToolsTest, AllowRestrictsACommandToItsUsers) {
    // The service from SetUp has to be gone first, because its replacement listens on the same
    // three URLs.
    mService->Signal(SIGTERM);
    ASSERT_EQ(mService->Wait(scaled(seconds(10))), 0);
    // Any uid but our own will do: run as 1000, the rules name 1001. The rule for 57 lists it
    // twice, so a repeated user must be accepted.
    const std::string notMe = std::to_string(::geteuid() + 1);
    // Kept in mService so that TearDown stops this one as well.
    mService = std::make_unique<Subprocess>(
        std::vector<std::string>{NORV_IPC_EXAMPLE_PATH, "--sync", mSync, "--async", mAsync, "--pub",
                                 mPub, "--allow", "57:" + notMe + "," + notMe, "--allow",
                                 "58:" + notMe},
        std::vector<std::string>{});
    ASSERT_TRUE(mService->WaitForOutput("serving", scaled(seconds(10)))) << mService->Err();
    for (const std::string& url : {mSync, mAsync}) {
        Result refused = cli({"call", url, "57", "--text", "3"});
        // Had the command run, payload "3" would have come back as status 3; 16 with an empty
        // payload therefore comes from the refusal.
        EXPECT_NE(refused.out.find("status: 16 (NORV_STATUS_PERMISSION_DENIED)\nlength: 0"),
                  std::string::npos)
            << refused.out;
        // 56 has no rule, so it stays open to everyone.
        Result open = cli({"call", url, "56", "--text", "hi"});
        EXPECT_NE(open.out.find("status: 0 (NORV_STATUS_OK)"), std::string::npos) << open.out;
    }
    EXPECT_TRUE(mService->WaitForOutput("Command 57 refused to uid", scaled(seconds(10))));

    // In order: command past 63, no colon, empty user list, trailing comma, user not a number, uid
    // 2^32 (one more than 32 bits hold), no command, and a stray character after the uid.
    for (const char* bad : {"64:0", "57", "57:", "57:1,", "57:x", "57:4294967296", ":1", "57:1;"}) {
        Subprocess badRule({NORV_IPC_EXAMPLE_PATH, "--sync", mSync, "--async", mAsync, "--pub",
                            mPub, "--allow", bad},
                           {});
        EXPECT_EQ(badRule.Wait(scaled(seconds(10))), 1) << bad;
    }
}

TEST_F(ToolsTest, ServiceStopsCleanlyOnEitherSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // The first round uses the service gtest's SetUp started; the second finds mService reset
        // and starts another on the same URLs.
        if (!mService) {
            SetUp();
        }
        // A request in flight does not keep the service from stopping: its handler finishes
        // first (the service logs every request on its standard output).
        Subprocess slow(
            {NORV_IPC_CLI_PATH, "call", mSync, "58", "--text", "300", "--timeout", "2000"}, {});
        // Signalling before this line appears could stop the service before the request reached
        // it, and the test would no longer cover a request in flight.
        ASSERT_TRUE(mService->WaitForOutput("Processing sync command 58", scaled(seconds(10))));
        mService->Signal(sig);
        EXPECT_EQ(mService->Wait(scaled(seconds(10))), 0) << mService->Err();
        EXPECT_NE(mService->Out().find("norv-ipc-example-service: stopped"), std::string::npos);
        slow.Wait(scaled(seconds(10)));
        // Makes the next round start afresh and, after the last one, leaves TearDown nothing to
        // stop.
        mService.reset();
    }
}

}  // namespace

namespace {

// Each tool says which build it is, on standard output, and exits 0.
TEST(ToolVersion, PrintsTheBuildsVersion) {
    const struct {
        const char* path;
        const char* name;
    } tools[] = {{NORV_IPC_EXAMPLE_PATH, "norv-ipc-example-service"},
                 {NORV_IPC_CLI_PATH, "norv-ipc"}};
    for (const auto& tool : tools) {
        const auto r = Subprocess::Run({tool.path, "--version"}, scaled(seconds(10)));
        EXPECT_EQ(r.status, 0) << tool.name;
        // Exact equality: one line with name and version, and nothing else on standard output.
        EXPECT_EQ(r.out, std::string(tool.name) + " " + VELM_VERSION + "\n");
    }
}

// The library's logger "IPC" reads its level from this segment, which any local user may have
// created first; its owner may then truncate it under every service that maps it, root's too.
TEST(ServiceLogSettings, SurvivesItsSegmentTruncatedByTheUserWhoOwnsIt) {
    const std::string why = velm_test::can_run_as_other_user();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string segment = "velm_log_config_IPC";
    velm_test::SegmentGuard guard(segment);
    {
        // A written record (layout version 1) with trace level debug, the other user's, 0660.
        ::shm_unlink(segment.c_str());
        // With O_EXCL the call succeeds only if it creates the segment, so a leftover one cannot
        // be picked up by mistake.
        const int fd = ::shm_open(segment.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
        ASSERT_GE(fd, 0);
        unsigned char record[200] = {};
        const std::uint32_t version = 1;
        const std::uint32_t debug = 4;
        std::memcpy(record, &version, 4);
        record[8] = 1;
        std::memcpy(record + 12, &debug, 4);
        // Writing the 200 bytes also gives the new, empty segment its size.
        EXPECT_EQ(::pwrite(fd, record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
        EXPECT_EQ(::fchown(fd, velm_test::OTHER_UID, velm_test::OTHER_GID), 0);
        // shm_open applies the umask to its mode (022 would turn 0660 into 0640), so the mode is
        // set again explicitly.
        EXPECT_EQ(::fchmod(fd, 0660), 0);
        ::close(fd);
    }
    velm_test::TempDir dir;
    const std::string async = "ipc://" + dir.file("async");
    Subprocess service({NORV_IPC_EXAMPLE_PATH, "--sync", "ipc://" + dir.file("sync"), "--async",
                        async, "--pub", "ipc://" + dir.file("pub")},
                       {});
    ASSERT_TRUE(service.WaitForOutput("serving", scaled(seconds(10)))) << service.Err();
    const auto call = [&async] {
        return Subprocess::Run({NORV_IPC_CLI_PATH, "call", async, "56", "--text", "hello"},
                               scaled(seconds(20)));
    };
    EXPECT_EQ(call().status, 0);
    // The segment's debug level holds: the request was logged.
    EXPECT_TRUE(service.WaitForOutput("[IPC][DEBUG]", scaled(seconds(10)))) << service.Out();

    // Touching a mapped page that lies wholly past the end of its file raises SIGBUS, which by
    // default kills the process. The calls that follow show that the service goes on answering.
    const auto truncated = Subprocess::Run(
        velm_test::as_other_user({"/usr/bin/truncate", "-s", "0", "/dev/shm/" + segment}, false),
        scaled(seconds(10)));
    ASSERT_EQ(truncated.status, 0) << truncated.err;
    for (int i = 0; i < 3; ++i) {
        const auto answer = call();
        EXPECT_EQ(answer.status, 0) << answer.err;
        EXPECT_NE(answer.out.find("text: hello"), std::string::npos) << answer.out;
    }
    const std::string notice =
        "velm-log: log settings segment " + segment + " was shrunk while mapped";
    EXPECT_TRUE(service.WaitForError(notice, scaled(seconds(10)))) << service.Err();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(scaled(seconds(10))), 0) << service.Err();
    const std::string err = service.Err();
    // The first and last occurrence coincide only if there is one. The output is read after the
    // exit, so notices from all three calls and the shutdown would count.
    EXPECT_EQ(err.find(notice), err.rfind(notice)) << "said more than once: " << err;
}

}  // namespace
