// Black-box tests of the stand-in log daemon (velm-logd) and settings writer (velm-logcfg),
// run as built programs against real queues and segments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "log/sinks/velm_log_message_queue_sink.hpp"
#include "log/utility/velm_log_ipc_message_queue.hpp"
#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"
#include "velm_logd_files.hpp"
#include "velm_test/other_user.hpp"
#include "velm_test/subprocess.hpp"

namespace {

using namespace Velmora::Log;
using namespace std::chrono_literals;
using velm_test::scaled;
using velm_test::Subprocess;

// The paths come from macros set by the build, so the tests run the programs of this very build.
// Both serve as argv[0] wherever a test puts a command line together.
const std::string LOGD = VELM_LOGD_PATH;
const std::string LOGCFG = VELM_LOGCFG_PATH;

// A tool run to its end.
Subprocess::Result run_program(const std::vector<std::string>& argv) {
    // Fits only programs that end on their own, such as velm-logcfg or a velm-logd that refuses
    // its arguments. A daemon that keeps receiving goes through LogdTest::start() instead, which
    // returns while it still runs.
    return Subprocess::Run(argv, scaled(10s));
}

// The complete lines of a text, without their ends.
std::vector<std::string> lines_of(const std::string& text) {
    // A tail without a newline is dropped, so a line still being written never counts: "a\nb\nc"
    // gives "a" and "b". An empty text gives no lines, and "\n\n" gives two empty ones.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(text.substr(pos, nl - pos));
    }
    return lines;
}

// The default time is 2024-05-01 12:00:00.5 UTC. Time, logger name and level are fixed so that
// tests can compare whole output lines; LogdFilesTest::line() spells out the same values and has
// to change together with them.
RuntimeTrace record(const std::string& message, std::int64_t ns = 1714564800500000000LL) {
    return RuntimeTrace(TraceLevel::info, RuntimeTrace::TimePoint(std::chrono::nanoseconds(ns)),
                        "DARAdedirorereVeva", message, false);
}

// The daemon on a queue of its own, ready once it reports that it receives.
class LogdTest : public ::testing::Test {
  protected:
    // The daemon leaves its queue in place unless told otherwise, and a POSIX queue outlives its
    // processes, so the fixture removes it. Where the daemon has already done so, the call just
    // fails and that is ignored.
    void TearDown() override { ::mq_unlink(mQueue.c_str()); }

    // Runs the daemon on mQueue with the extra options appended. Waiting for the "receiving on"
    // line guarantees that the queue exists on return, so a test may open it for writing at once.
    std::unique_ptr<Subprocess> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{LOGD, "--queue", mQueue};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto child = std::make_unique<Subprocess>(argv);
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failed
        // start the child is still returned, and the test goes on to fail at its own checks.
        EXPECT_TRUE(child->WaitForError("receiving on " + mQueue, scaled(10s))) << child->Err();
        return child;
    }
    // Set anew for each test, since GoogleTest builds a fresh fixture object for each one; a
    // record left over from one test thus cannot reach another.
    std::string mQueue = velm_test::unique_name("/velm_logd_test");
};

TEST_F(LogdTest, WritesEachRecordAsAConsoleLineAndSkipsGarbage) {
    auto daemon = start();
    IpcMsgQueueWrite writer;
    writer.open(mQueue, std::ios_base::out, true);
    const std::string D(1, '\x1d');
    EXPECT_TRUE(writer.send(record("first").serialize(), 1000));
    EXPECT_TRUE(writer.send("not a record", 1000));
    EXPECT_TRUE(writer.send("0" + D + "3" + D + "x" + D + "n" + D + "m", 1000));
    EXPECT_TRUE(writer.send(record("second" + D + "tail").serialize(), 1000));
    // A message may not forge a line of its own: its control characters are escaped.
    EXPECT_TRUE(writer.send(
        record("third\n[2024-05-01 12:00:00.500000000][root][ERROR] forged").serialize(), 1000));
    daemon->WaitForOutput("forged\n", scaled(10s));  // the end of the third line
    const auto lines = lines_of(daemon->Out());
    ASSERT_EQ(lines.size(), 3u) << daemon->Err();
    EXPECT_EQ(lines[0], "[2024-05-01 12:00:00.500000000][DARAdedirorereVeva][INFO] first");
    EXPECT_EQ(lines[1],
              "[2024-05-01 12:00:00.500000000][DARAdedirorereVeva][INFO] second\\x1dtail");
    EXPECT_EQ(lines[2],
              "[2024-05-01 12:00:00.500000000][DARAdedirorereVeva][INFO] third\\n[2024-05-01 "
              "12:00:00.500000000][root][ERROR] forged");
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(scaled(10s)), 0);
    EXPECT_NE(daemon->Err().find("skipped a record that does not parse (12 bytes)"),
              std::string::npos)
        << daemon->Err();
    // Without --unlink-on-exit the queue stays for the next daemon.
    mqd_t q = mq_open(mQueue.c_str(), O_RDONLY);
    EXPECT_NE(q, static_cast<mqd_t>(-1));
    mq_close(q);
}

// A flood of records that do not parse: the first is said at once, the rest counted and said
// in one line (at most once a minute; here at the end), and the good record still gets through.
TEST_F(LogdTest, UnparsableRecordsAreCountedNotEachSaid) {
    auto daemon = start();
    IpcMsgQueueWrite writer;
    writer.open(mQueue, std::ios_base::out, true);
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(writer.send(i == 0 ? std::string("not a record") : "garbage", 1000)) << i;
    }
    ASSERT_TRUE(writer.send(record("good").serialize(), 1000));
    ASSERT_TRUE(daemon->WaitForOutput("good\n", scaled(10s))) << daemon->Err();
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(scaled(10s)), 0);
    std::vector<std::string> said;
    for (const auto& l : lines_of(daemon->Err())) {
        if (l.find("not parse") != std::string::npos) {
            said.push_back(l);
        }
    }
    ASSERT_EQ(said.size(), 2u) << daemon->Err();
    EXPECT_NE(said[0].find("skipped a record that does not parse (12 bytes)"), std::string::npos);
    EXPECT_NE(said[1].find("skipped 499 more records that do not parse (the last, 7 bytes"),
              std::string::npos)
        << said[1];
}

// The minute itself, on a clock of the test's own: nothing between two reports is lost, and no
// two reports come less than a minute apart, however many records arrive.
TEST(UnparsableRecords, ReportedAtMostOnceAMinute) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    velm_logd::UnparsableRecords records(out);
    using std::chrono::seconds;
    const velm_logd::UnparsableRecords::Clock::time_point t0{seconds(1000)};
    records.add(5, "first", t0);  // said at once
    for (int i = 1; i <= 1000; ++i) {
        records.add(7, "flood", t0 + seconds(i % 60));
    }
    records.report(t0 + seconds(59), false);  // still within the minute
    records.add(9, "after", t0 + seconds(60));
    records.add(9, "after", t0 + seconds(61));
    records.report(t0 + seconds(119), false);
    records.report(t0 + seconds(130), true);  // the end: whatever is left
    records.report(t0 + seconds(131), true);  // nothing left
    std::fclose(out);
    const std::string said(text, size);
    std::free(text);
    EXPECT_EQ(said,
              "velm-logd: skipped a record that does not parse (5 bytes): first\n"
              "velm-logd: skipped 1001 more records that do not parse (the last, 9 bytes: after)\n"
              "velm-logd: skipped a record that does not parse (9 bytes): after\n");
}

// The queue's limits, mode and group are read back from the kernel, not from what the daemon
// prints. The test then stops it with SIGINT, where the other tests use SIGTERM; both must end
// with status 0.
TEST_F(LogdTest, CreatesTheQueueAsAskedAndRemovesItOnRequest) {
    // The child inherits this mask. A mode merely passed at creation would end up as 0620 & ~077 =
    // 0600, so finding 0620 below proves that the daemon sets it regardless of the mask. The old
    // mask may come back once start() returns, because the queue exists by then.
    const mode_t oldMask = ::umask(077);
    auto daemon = start({"--capacity", "3", "--message-size", "512", "--mode", "0620", "--group",
                         std::to_string(velm_test::SHARED_GID), "--unlink-on-exit"});
    ::umask(oldMask);
    mqd_t q = mq_open(mQueue.c_str(), O_RDONLY);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    mq_attr attr{};
    mq_getattr(q, &attr);
    struct stat st {};
    // On Linux a queue descriptor is a file descriptor, so fstat() gives the queue's mode and
    // group.
    fstat(q, &st);
    mq_close(q);
    EXPECT_EQ(attr.mq_maxmsg, 3);
    EXPECT_EQ(attr.mq_msgsize, 512);
    EXPECT_EQ(st.st_mode & 0777, 0620u);
    EXPECT_EQ(st.st_gid, velm_test::SHARED_GID);

    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->Wait(scaled(10s)), 0);
    // The open has to fail with ENOENT: a queue that was still there but not accessible would give
    // another error.
    EXPECT_EQ(mq_open(mQueue.c_str(), O_RDONLY), static_cast<mqd_t>(-1));
    EXPECT_EQ(errno, ENOENT);
}

// Covers the whole path from a real Logger through MessageQueueSink and the queue into the
// daemon's file, where the other tests send serialized records by hand.
TEST_F(LogdTest, WritesToAFileAndAcceptsALoggerAsClient) {
    velm_test::TempDir dir;
    const std::string file = dir.file("daemon.log");
    auto daemon = start({"--output", file});
    const std::string name = velm_test::unique_name("velm_logd_client");
    velm_log_test::LoggerSegment segment(name);
    {
        // The inner scope destroys the logger and the sink before the signal is sent, so the
        // client is finished when the daemon starts to drain.
        auto sink = std::make_shared<MessageQueueSink>(mQueue, 1000);
        Logger logger({sink}, name, nullptr);
        logger.err("code {}", 42);
    }
    daemon->Signal(SIGTERM);  // drains what is queued before it stops
    EXPECT_EQ(daemon->Wait(scaled(10s)), 0);
    std::ifstream in(file);
    std::string version;
    std::string line;
    // The logger sends a version record of its own before the first message, so the error is the
    // second line of the file.
    std::getline(in, version);
    std::getline(in, line);
    EXPECT_NE(version.find("][" + name + "][INFO] Norv SDK Version 1.0.x.x"), std::string::npos);
    EXPECT_NE(line.find("][" + name + "][ERROR] code 42"), std::string::npos) << line;
    // With --output the records go to the file alone and are not repeated on standard output.
    EXPECT_EQ(daemon->Out(), "");
}

// No signal is sent here: the daemon has to end by itself at the first record it cannot write,
// with status 1 and a message. A status of 0 or a death by signal would both fail the test.
TEST_F(LogdTest, LostOutputIsAnErrorNotACrash) {
    auto daemon = start();
    daemon->CloseOutput();
    IpcMsgQueueWrite writer;
    writer.open(mQueue, std::ios_base::out, true);
    EXPECT_TRUE(writer.send(record("nobody reads this").serialize(), 1000));
    EXPECT_EQ(daemon->Wait(scaled(10s)), 1);
    EXPECT_NE(daemon->Err().find("cannot write output"), std::string::npos) << daemon->Err();
}

// Where this host has a systemd journal (and the build has libsystemd); empty, or why not.
std::string journal_missing() {
    // The reasons are checked from the build to the host to the reading tool, and the first one
    // found is returned as the text for GTEST_SKIP. The tests for hosts without a journal use the
    // result the other way round and skip when it is empty.
    if (!VELM_LOGD_HAS_JOURNAL) {
        return "velm-logd is built without journal support (no libsystemd)";
    }
    // Connecting to a Unix socket on Linux takes write permission on its file, hence W_OK for a
    // check that creates no connection.
    if (::access("/run/systemd/journal/socket", W_OK) != 0 ||
        ::access("/run/systemd/journal/stdout", W_OK) != 0) {
        return "no systemd journal on this host";
    }
    if (::access("/usr/bin/journalctl", X_OK) != 0) {
        return "needs /usr/bin/journalctl to read the journal back";
    }
    return "";
}

TEST_F(LogdTest, JournalOptionWithoutAJournalStopsAtStart) {
    if (journal_missing().empty()) {
        GTEST_SKIP() << "this host has a journal";
    }
    // run_program() works here because the daemon must give up at once. The missing "receiving on"
    // line shows that it fails before it starts to take records, so none are taken and then lost.
    const auto r = run_program({LOGD, "--queue", mQueue, "--journal"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("velm-logd: --journal: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("receiving on"), std::string::npos) << r.err;
}

// Each record in the journal: its message, its level as the priority, its logger's name.
TEST_F(LogdTest, JournalGetsEachRecordWithItsFields) {
    // The unique logger name is what separates this test's entries from all others in the host's
    // journal; journalctl filters on it through the VELM_LOGGER field.
    const std::string why = journal_missing();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string logger = velm_test::unique_name("velm_logd_journal");
    auto daemon = start({"--journal"});
    IpcMsgQueueWrite writer;
    writer.open(mQueue, std::ios_base::out, true);
    const auto now = RuntimeTrace::TimePoint(std::chrono::nanoseconds(1714564800500000000LL));
    EXPECT_TRUE(writer.send(
        RuntimeTrace(TraceLevel::err, now, logger, "went wrong", false).serialize(), 1000));
    EXPECT_TRUE(writer.send(
        RuntimeTrace(TraceLevel::debug, now, logger, "detail", false).serialize(), 1000));
    // The records also appear on standard output with --journal. Seeing the second one there means
    // that the daemon has handled both before the journal is queried.
    ASSERT_TRUE(daemon->WaitForOutput("detail\n", scaled(10s)));
    std::string entries;
    // The journal stores entries on its own schedule, so the query is repeated until the later of
    // the two records shows up.
    const bool found = velm_test::wait_until(
        [&] {
            entries = run_program({"/usr/bin/journalctl", "--no-pager", "-o", "export",
                                   "VELM_LOGGER=" + logger})
                          .out;
            return entries.find("MESSAGE=detail\n") != std::string::npos;
        },
        scaled(10s));
    ASSERT_TRUE(found) << entries;
    const auto err = entries.find("MESSAGE=went wrong\n");
    ASSERT_NE(err, std::string::npos) << entries;
    // In the export format a blank line ends an entry. The text is cut at the first blank line
    // after the error message, so each priority is looked for in its own entry and a swap of the
    // two would be noticed.
    const std::string first = entries.substr(0, entries.find("\n\n", err));
    const std::string second = entries.substr(entries.find("\n\n", err));
    // Syslog priorities: 3 is error and 7 is debug. The newline in front ties the match to the
    // start of a line, so a longer field name ending in PRIORITY does not count.
    EXPECT_NE(first.find("\nPRIORITY=3\n"), std::string::npos) << entries;
    EXPECT_NE(second.find("\nPRIORITY=7\n"), std::string::npos) << entries;
    EXPECT_NE(first.find("\nSYSLOG_IDENTIFIER=" + logger + "\n"), std::string::npos) << entries;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(scaled(10s)), 0);
}

// A stand-in for the journal's two sockets, for hosts without a journal: in a mount namespace of
// this test's own (as root), a tmpfs over /run holds /run/systemd/journal/socket (the datagrams
// of sd_journal_send) and .../stdout (the stream velm-logd connects to as its start check).
// Programs started afterwards share the namespace; nothing outside this process sees it.
class StandInJournal {
  public:
    // Empty when it is in place; otherwise why not.
    std::string setup() {
        // Checked first, so that a run without root changes nothing and the caller gets a reason
        // to skip.
        if (::geteuid() != 0) {
            return "needs root to mount a stand-in journal";
        }
        // The order matters. The process first gets its own mount namespace, then all mounts are
        // made private, and only then is /run covered; with shared mounts, as is usual under
        // systemd, the tmpfs would otherwise spread to the host. The first failing call ends the
        // chain, so errno belongs to it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("velm-test-run", "/run", "tmpfs", 0, "mode=0755") != 0) {
            return std::string("cannot mount a stand-in journal: ") + std::strerror(errno);
        }
        // The new tmpfs is empty, so the directories have to exist before bind() can create the
        // socket files in them.
        std::filesystem::create_directories("/run/systemd/journal");
        mDatagrams = bound_socket_(SOCK_DGRAM, "/run/systemd/journal/socket");
        mStream = bound_socket_(SOCK_STREAM, "/run/systemd/journal/stdout");
        // Nothing ever accepts on the stream socket. Once it listens, the kernel completes a
        // connect() by itself and keeps it in the backlog, which is enough for the daemon's start
        // check.
        if (mDatagrams < 0 || mStream < 0 || ::listen(mStream, 4) != 0) {
            return "cannot bind the stand-in journal's sockets";
        }
        return "";
    }
    ~StandInJournal() {
        // Descriptors that were never opened are still -1 and are skipped, so this also works when
        // setup() was not called or stopped early.
        for (int fd : {mDatagrams, mStream}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // The next entry's fields (KEY=VALUE lines; the values here hold no newline), or empty when
    // none came in time.
    std::map<std::string, std::string> next(std::chrono::milliseconds timeout) {
        // poll() gives the wait its limit, as the socket itself is blocking. A timeout (0) and an
        // error (-1) both return the empty map, on which a caller's lookups yield empty strings
        // and its comparisons fail.
        pollfd p{mDatagrams, POLLIN, 0};
        std::map<std::string, std::string> fields;
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return fields;
        }
        std::string entry(65536, '\0');
        // A datagram socket keeps message borders, so one recv() takes exactly one entry. An entry
        // beyond the 65536 bytes of the buffer would be cut off.
        const ssize_t n = ::recv(mDatagrams, entry.data(), entry.size(), 0);
        entry.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        for (const std::string& field : lines_of(entry)) {
            // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A with
            // "b=c". Lines without one are passed over, and a repeated key keeps its last value.
            const auto eq = field.find('=');
            if (eq != std::string::npos) {
                fields[field.substr(0, eq)] = field.substr(eq + 1);
            }
        }
        return fields;
    }

  private:
    // Returns a descriptor owned by the caller, or -1 with nothing left open. SOCK_CLOEXEC keeps
    // the daemon started later from inheriting the journal's end of the sockets.
    static int bound_socket_(int type, const char* path) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is left out of the copy, so the path always ends in
        // a zero byte.
        std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // -1 means not open; setup() and the destructor both go by it.
    int mDatagrams = -1;
    int mStream = -1;
};

// The fields as velm-logd hands them to libsystemd, read where the journal would read them.
TEST_F(LogdTest, JournalFieldsThroughAStandInJournal) {
    if (!VELM_LOGD_HAS_JOURNAL) {
        GTEST_SKIP() << "velm-logd is built without journal support (no libsystemd)";
    }
    if (journal_missing().empty()) {
        GTEST_SKIP() << "this host has a journal: JournalGetsEachRecordWithItsFields reads it";
    }
    StandInJournal journal;
    const std::string why = journal.setup();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    auto daemon = start({"--journal"});
    // The daemon announces itself to the journal before any record. This datagram has to be read
    // first, or each later next() would return the entry before the one it is compared with.
    EXPECT_EQ(journal.next(scaled(10s))["MESSAGE"], "velm-logd: records of " + mQueue + " follow");
    IpcMsgQueueWrite writer;
    writer.open(mQueue, std::ios_base::out, true);
    const auto now = RuntimeTrace::TimePoint(std::chrono::nanoseconds(1714564800500000000LL));
    // The expected priorities are the syslog numbers: error 3, warning 4, informational 6, debug
    // 7. No level in this table maps to 5 (notice).
    const struct {
        TraceLevel level;
        const char* priority;
    } levels[] = {{TraceLevel::err, "3"},
                  {TraceLevel::warn, "4"},
                  {TraceLevel::info, "6"},
                  {TraceLevel::debug, "7"}};
    // Each record is sent and read back before the next one, so the fields are sure to belong to
    // this level. The percent sign and braces in the text would come out changed if the message
    // were used as a format string anywhere on the way.
    for (const auto& l : levels) {
        ASSERT_TRUE(writer.send(
            RuntimeTrace(l.level, now, "Logger-1.x", "text 100% {}", false).serialize(), 1000));
        auto fields = journal.next(scaled(10s));
        EXPECT_EQ(fields["MESSAGE"], "text 100% {}");
        EXPECT_EQ(fields["PRIORITY"], l.priority);
        EXPECT_EQ(fields["VELM_LOGGER"], "Logger-1.x");
        EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "Logger-1.x");
    }
    ASSERT_TRUE(daemon->WaitForOutput("[DEBUG] text 100% {}\n", scaled(10s))) << daemon->Err();
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(scaled(10s)), 0);
    // A failed send to the journal is reported on standard error, so its absence covers the start
    // message as well as the four records.
    EXPECT_EQ(daemon->Err().find("cannot send to the journal"), std::string::npos) << daemon->Err();
}

// The daemon filing by the settings of a logger segment of its own (--settings-logger), so the
// global segment, which other tests use, stays out of it.
class LogdFilesTest : public LogdTest {
  protected:
    // The base class removes the queue; the settings segment, which velm-logcfg creates in
    // settings(), is shared memory that outlives the processes and needs its own removal.
    void TearDown() override {
        LogdTest::TearDown();
        ::shm_unlink(assemble_shm_individual_config_name(mLogger).c_str());
    }

    // Changes just the fields named and leaves the others as they were. The writer has exited when
    // this returns, so any record sent afterwards finds the new settings in place. A failed ASSERT
    // leaves this helper only, not the test that called it.
    void settings(std::vector<std::string> fieldsAndValues) {
        std::vector<std::string> argv{LOGCFG, "--logger", mLogger, "set"};
        argv.insert(argv.end(), fieldsAndValues.begin(), fieldsAndValues.end());
        const auto r = run_program(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::unique_ptr<Subprocess> start_filing() {
        return start({"--directory-from-settings", "--settings-logger", mLogger});
    }

    // Sends the records first to last, both included; the queue must exist already, so the daemon
    // is started before. On return the records are queued but not necessarily written, so callers
    // wait for a result or stop the daemon.
    void send(int first, int last) {
        IpcMsgQueueWrite writer;
        writer.open(mQueue, std::ios_base::out, true);
        for (int i = first; i <= last; ++i) {
            ASSERT_TRUE(writer.send(record(numbered(i)).serialize(), 1000)) << i;
        }
    }

    // r0001, r0002, ...: every record's line has the same length.
    static std::string numbered(int i) {
        // Four digits keep the length equal up to 9999, far above the 20 records used here. The
        // size limits of the tests are multiples of LINE and rely on this.
        char text[16];
        std::snprintf(text, sizeof text, "r%04d", i);
        return text;
    }
    static std::string line(int i) {
        // Has to match what the daemon prints for record(). The prefix is 58 bytes, "r0001" adds 5
        // and the newline 1, so a line is 64 bytes.
        return "[2024-05-01 12:00:00.500000000][DARAdedirorereVeva][INFO] " + numbered(i) + "\n";
    }
    static std::string lines(int first, int last) {
        std::string text;
        for (int i = first; i <= last; ++i) {
            text += line(i);
        }
        return text;
    }

    // The log files of a directory by name, with their contents.
    static std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
        // directory_iterator throws if the directory is missing, so this is called only after the
        // daemon has written there. As every file is included, a surplus one makes a comparison
        // fail too.
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            files[entry.path().filename().string()] = read_file(entry.path());
        }
        return files;
    }
    static std::string read_file(const std::filesystem::path& file) {
        // A file that does not exist yet reads as an empty text and not as an error, which lets
        // file_becomes() poll for it from the start.
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool file_becomes(const std::filesystem::path& file, const std::string& text) {
        // Compares the whole content, so it becomes true only when the file holds exactly this
        // text; a rotation still under way or an additional record keeps it waiting.
        return velm_test::wait_until([&] { return read_file(file) == text; }, scaled(10s));
    }

    std::string mLogger = velm_test::unique_name("velm_logd_files");
    // 64 bytes, newline included: the unit in which the tests state their size limits.
    const std::size_t LINE = line(1).size();
};

// Read back after the daemon stopped: the newest records, each once and in order, split over the
// current file and the kept rotated ones (numbered in the order they were rotated), no file past
// the size unless one record alone is.
TEST_F(LogdFilesTest, RotatesAtTheByteLimitKeepingTheCount) {
    const struct {
        const char* what;
        int keep;
        std::size_t limit;
        std::map<std::string, std::string> expected;  // after records 1 to 20
    } cases[] = {
        {"three records a file, two rotated kept",
         2,
         3 * LINE + 10,
         {{"velm-logd.log", lines(19, 20)},
          {"velm-logd.log.6", lines(16, 18)},
          {"velm-logd.log.5", lines(13, 15)}}},
        {"exactly two records a file",
         1,
         2 * LINE,
         {{"velm-logd.log", lines(19, 20)}, {"velm-logd.log.9", lines(17, 18)}}},
        {"no rotated files: the one file is emptied",
         0,
         3 * LINE,
         {{"velm-logd.log", line(19) + line(20)}}},
        {"a record larger than the size has a file to itself",
         3,
         10,
         {{"velm-logd.log", line(20)},
          {"velm-logd.log.19", line(19)},
          {"velm-logd.log.18", line(18)},
          {"velm-logd.log.17", line(17)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velm_test::TempDir dir;
        const auto logs = dir.path() / "not" / "yet" / "there";
        settings({"log-directory", logs.string(), "rotation-file-num", std::to_string(c.keep),
                  "rotation-file-bytes", std::to_string(c.limit)});
        auto daemon = start_filing();
        send(1, 20);
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(scaled(10s)), 0) << daemon->Err();
        EXPECT_EQ(files_in(logs), c.expected);
        EXPECT_EQ(daemon->Out(), "");
        EXPECT_NE(daemon->Err().find("writing " + (logs / "velm-logd.log").string()),
                  std::string::npos)
            << daemon->Err();
        ::mq_unlink(mQueue.c_str());
    }
}

// Each change holds from the next record on: a smaller count removes the surplus files at once,
// and a new directory takes over from the old one, which keeps what it had.
TEST_F(LogdFilesTest, FollowsSettingsChangedWhileRunning) {
    velm_test::TempDir dir;
    const auto first = dir.path() / "first";
    const auto second = dir.path() / "second";
    settings({"log-directory", first.string(), "rotation-file-num", "3", "rotation-file-bytes",
              std::to_string(LINE)});
    auto daemon = start_filing();
    send(1, 4);
    ASSERT_TRUE(file_becomes(first / "velm-logd.log", line(4))) << daemon->Err();
    EXPECT_EQ(files_in(first).size(), 4u);

    settings({"rotation-file-num", "1"});
    send(5, 5);
    ASSERT_TRUE(file_becomes(first / "velm-logd.log", line(5))) << daemon->Err();
    const std::map<std::string, std::string> firstAtEnd{{"velm-logd.log", line(5)},
                                                        {"velm-logd.log.4", line(4)}};
    EXPECT_EQ(files_in(first), firstAtEnd);

    // The one file holds two records and is emptied for the third: 6 7 | 8 9 | 10.
    settings({"log-directory", second.string(), "rotation-file-num", "0", "rotation-file-bytes",
              std::to_string(2 * LINE + 1)});
    send(6, 10);
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(scaled(10s)), 0) << daemon->Err();
    EXPECT_EQ(files_in(first), firstAtEnd);
    const std::map<std::string, std::string> secondAtEnd{{"velm-logd.log", line(10)}};
    EXPECT_EQ(files_in(second), secondAtEnd);
    EXPECT_EQ(daemon->Out(), "");
}

// A rotation renames one file and removes at most one, however many are kept: a huge count with a
// tiny size goes at the pace of the records (it once shifted every kept file each time). A
// daemon started again numbers on from the newest file there.
TEST_F(LogdFilesTest, RotationCostDoesNotGrowWithTheCount) {
    velm_test::TempDir dir;
    const auto logs = dir.path() / "logs";
    settings({"log-directory", logs.string(), "rotation-file-num", "100000", "rotation-file-bytes",
              "1"});
    for (const auto& [first, last] : {std::pair{1, 600}, std::pair{601, 1200}}) {
        auto daemon = start_filing();
        send(first, last);
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(scaled(20s)), 0) << daemon->Err();
        ::mq_unlink(mQueue.c_str());
    }
    const auto files = files_in(logs);
    ASSERT_EQ(files.size(), 1200u);
    EXPECT_EQ(files.at("velm-logd.log"), line(1200));
    // The second daemon rotated the first one's last file as 600, then its own from 601 on.
    for (int i : {1, 599, 600, 601, 1199}) {
        EXPECT_EQ(files.at("velm-logd.log." + std::to_string(i)), line(i)) << i;
    }

    // A smaller count keeps the newest: the highest numbers.
    settings({"rotation-file-num", "2"});
    auto daemon = start_filing();
    send(1201, 1201);
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(scaled(20s)), 0) << daemon->Err();
    const std::map<std::string, std::string> kept{{"velm-logd.log", line(1201)},
                                                  {"velm-logd.log.1200", line(1200)},
                                                  {"velm-logd.log.1199", line(1199)}};
    EXPECT_EQ(files_in(logs), kept);
}

// The directory comes from another process's settings. One that is a symbolic link is refused
// (the records go to standard output), and nothing in the link's target is created or removed;
// in a real directory the clean-up removes only rotated files of its own naming, never through a
// link.
TEST_F(LogdFilesTest, NeitherFollowsNorRemovesWhatIsNotItsOwn) {
    velm_test::TempDir dir;
    const auto target = dir.path() / "target";
    const auto link = dir.path() / "link";
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(target, link);
    for (const char* name : {"velm-logd.log.7", "velm-logd.log.99"}) {
        std::ofstream(target / name) << "keep me";
    }
    settings({"log-directory", link.string(), "rotation-file-num", "1", "rotation-file-bytes",
              std::to_string(LINE)});
    auto daemon = start_filing();
    send(1, 3);
    ASSERT_TRUE(daemon->WaitForOutput(line(3), scaled(10s))) << daemon->Err();
    EXPECT_EQ(daemon->Out(), lines(1, 3));
    EXPECT_NE(daemon->Err().find("refusing a log directory that is a symbolic link: " +
                                 link.string() + "; records go to standard output"),
              std::string::npos)
        << daemon->Err();
    const std::map<std::string, std::string> untouched{{"velm-logd.log.7", "keep me"},
                                                       {"velm-logd.log.99", "keep me"}};
    EXPECT_EQ(files_in(target), untouched);

    // A real directory with files of other names, and a link under a name of ours.
    const auto logs = dir.path() / "logs";
    std::filesystem::create_directories(logs);
    for (const char* name : {"velm-logd.log.05", "velm-logd.log.x", "other.log", "velm-logd.log.3",
                             "velm-logd.log.2"}) {
        std::ofstream(logs / name) << "old";
    }
    std::filesystem::create_symlink(target / "velm-logd.log.7", logs / "velm-logd.log.1");
    settings({"log-directory", logs.string()});
    send(4, 4);
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(scaled(10s)), 0) << daemon->Err();
    // Kept: the newest rotated file (.3); removed: .2; left alone: the rest and the link.
    const std::map<std::string, std::string> expected{
        {"velm-logd.log", line(4)}, {"velm-logd.log.05", "old"}, {"velm-logd.log.x", "old"},
        {"other.log", "old"},       {"velm-logd.log.3", "old"},  {"velm-logd.log.1", "keep me"}};
    EXPECT_EQ(files_in(logs), expected);
    EXPECT_TRUE(std::filesystem::is_symlink(logs / "velm-logd.log.1"));
    EXPECT_EQ(files_in(target), untouched);
}

// In the files too a record is one line, whatever its message holds.
TEST_F(LogdFilesTest, ARecordIsOneLineInTheFiles) {
    velm_test::TempDir dir;
    settings({"log-directory", dir.path().string()});
    auto daemon = start_filing();
    IpcMsgQueueWrite writer;
    writer.open(mQueue, std::ios_base::out, true);
    ASSERT_TRUE(writer.send(record("a\nb\tc\\").serialize(), 1000));
    daemon->Signal(SIGTERM);
    ASSERT_EQ(daemon->Wait(scaled(10s)), 0) << daemon->Err();
    EXPECT_EQ(read_file(dir.path() / "velm-logd.log"),
              "[2024-05-01 12:00:00.500000000][DARAdedirorereVeva][INFO] a\\nb\\tc\\\\\n");
}

// A directory that cannot be made or written: one error line, the records on standard output
// instead, and files again once the settings name a directory that works.
TEST_F(LogdFilesTest, UnusableDirectoryFallsBackToStandardOutput) {
    velm_test::TempDir dir;
    const std::string aFile = dir.file("a-file");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the daemon starts. A path below a regular file cannot be created even by root, which makes
    // this case work for any user.
    std::ofstream(aFile) << "in the way\n";
    const auto good = dir.path() / "good";
    const struct {
        const char* what;
        std::string directory;
        std::string error;
    } cases[] = {
        {"a file in the way", aFile + "/logs", "cannot create directory " + aFile + "/logs: "},
        {"a relative path", "logs", "'logs' is not an absolute directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings({"log-directory", c.directory, "rotation-file-num", "2", "rotation-file-bytes",
                  "100000"});
        auto daemon = start_filing();
        // Waits for the report before a record is sent: the directory is tried at start, not at
        // the first record.
        ASSERT_TRUE(daemon->WaitForError("records go to standard output", scaled(10s)));
        send(1, 3);
        // Records 1 to 3 must be out before the directory is changed, or some of them could end up
        // in the new one.
        ASSERT_TRUE(daemon->WaitForOutput(line(3), scaled(10s))) << daemon->Err();
        EXPECT_EQ(daemon->Out(), lines(1, 3));

        settings({"log-directory", good.string()});
        send(4, 5);
        daemon->Signal(SIGTERM);
        ASSERT_EQ(daemon->Wait(scaled(10s)), 0) << daemon->Err();
        // Unchanged from before the switch, so records 4 and 5 went to the file only and not to
        // both places.
        EXPECT_EQ(daemon->Out(), lines(1, 3));
        EXPECT_EQ(read_file(good / "velm-logd.log"), lines(4, 5));
        const std::string err = daemon->Err();
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        // Equal first and last positions mean a single occurrence. That there is one at all was
        // settled by the wait after the start.
        EXPECT_EQ(err.find("records go to standard output"),
                  err.rfind("records go to standard output"))
            << "one error line: " << err;
        // Both cases use this directory; without the removal the second would find the first one's
        // log file in it.
        std::filesystem::remove_all(good);
        ::mq_unlink(mQueue.c_str());
    }
}

// The same for a user without write access to the directory (no root bypass).
TEST_F(LogdFilesTest, DirectoryAnotherUserMayNotWrite) {
    const std::string why = velm_test::can_run_as_other_user();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The other user needs a copy of the daemon in a place it can reach; the built program may lie
    // below directories closed to it.
    velm_test::TempDir staging;
    velm_test::TempDir rootOnly;  // 0700, root's
    const auto staged = velm_test::stage_for_other_user(staging.path(), LOGD, {});
    const auto logs = rootOnly.path() / "logs";
    // Called directly and not through settings(), which passes no mode: the daemon's user is
    // neither owner nor in the group here and needs the read bit for others to see the settings.
    ASSERT_EQ(run_program({LOGCFG, "--logger", mLogger, "--mode", "0644", "set", "log-directory",
                           logs.string()})
                  .status,
              0);
    // start() would run the daemon as the current user, so the command line is built here and its
    // "receiving on" line awaited in the same way.
    Subprocess daemon(velm_test::as_other_user(
        {staged.path, "--queue", mQueue, "--directory-from-settings", "--settings-logger", mLogger},
        false));
    ASSERT_TRUE(daemon.WaitForError("receiving on " + mQueue, scaled(10s))) << daemon.Err();
    send(1, 2);
    ASSERT_TRUE(daemon.WaitForOutput(line(2), scaled(10s))) << daemon.Err();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(scaled(10s)), 0);
    EXPECT_EQ(daemon.Out(), lines(1, 2));
    EXPECT_NE(daemon.Err().find("cannot create directory " + logs.string() +
                                ": Permission denied; records go to standard output"),
              std::string::npos)
        << daemon.Err();
    // Nothing was created on the other user's behalf. The check runs as the directory's owner, who
    // can look inside.
    EXPECT_FALSE(std::filesystem::exists(logs));
}

TEST(LogdUsage, HelpAndBadInput) {
    const auto help = run_program({LOGD, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: velm-logd", 0), 0u);
    const auto version = run_program({LOGD, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("velm-logd ") + VELM_VERSION + "\n");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"--capacity", "0"}, "invalid value for --capacity: '0'"},
        {{"--capacity", "ten"}, "invalid value for --capacity: 'ten'"},
        {{"--message-size", "-5"}, "invalid value for --message-size: '-5'"},
        {{"--mode", "0999"}, "invalid value for --mode: '0999'"},
        {{"--queue", "no_slash"}, "invalid queue name 'no_slash'"},
        {{"--queue"}, "missing value for --queue"},
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"--group", "velm_no_such_group"}, "unknown group 'velm_no_such_group'"},
        {{"--output", "/tmp/x", "--directory-from-settings"},
         "--output and --directory-from-settings exclude each other"},
        {{"--settings-logger", "logd"}, "--settings-logger needs --directory-from-settings"},
        {{"--directory-from-settings", "--settings-logger", "../x"}, "invalid logger name '../x'"},
    };
    for (const auto& c : bad) {
        std::vector<std::string> argv{LOGD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const auto unwritable = run_program({LOGD, "--queue", velm_test::unique_name("/velm_logd_x"),
                                         "--output", "/nonexistent-dir/log"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot open output /nonexistent-dir/log"), std::string::npos);
}

// Each test works on a segment of its own, named after a unique logger, so levels set here do not
// reach the loggers of other tests. The segment outlives the tool that writes it and is removed at
// the end.
class LogcfgTest : public ::testing::Test {
  protected:
    void TearDown() override { ::shm_unlink(mSegment.c_str()); }
    Subprocess::Result cfg(std::vector<std::string> args) {
        std::vector<std::string> argv{LOGCFG, "--logger", mLogger};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }
    std::string mLogger = velm_test::unique_name("velm_logcfg_test");
    // Built from mLogger, so it has to be declared after it: members are initialized in the order
    // of their declaration.
    std::string mSegment = assemble_shm_individual_config_name(mLogger);
};

TEST_F(LogcfgTest, SetShowAndClearEveryField) {
    // Inherited by the tool. A mode of 0660 given at creation alone would become 0600 under this
    // mask, so the 0660 found below shows that it is set on its own.
    const mode_t oldMask = ::umask(077);
    auto set = cfg({"set", "trace-level", "warn", "flush-level", "err", "log-directory", "/var/x",
                    "rotation-file-num", "4", "rotation-file-bytes", "18446744073709551615",
                    "upload-enable", "on", "upload-period-minutes", "15",
                    "delete-archive-after-upload", "off"});
    ::umask(oldMask);
    ASSERT_EQ(set.status, 0) << set.err;
    struct stat st {};
    // On Linux, shared memory objects are files in /dev/shm, so their mode can be read by path.
    ASSERT_EQ(::stat(("/dev/shm/" + mSegment).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    const auto shown = cfg({"show"});
    EXPECT_EQ(shown.status, 0);
    // The whole text is compared, order and quoting included. Eight fields written by one command
    // raise the version once, to 1. The value for rotation-file-bytes is the largest a 64-bit
    // number holds and must come back without loss.
    EXPECT_EQ(shown.out, "segment: " + mSegment +
                             "\n"
                             "spec-version: 1\n"
                             "config-version: 1\n"
                             "trace-level: warn\n"
                             "flush-level: err\n"
                             "log-directory: \"/var/x\"\n"
                             "rotation-file-num: 4\n"
                             "rotation-file-bytes: 18446744073709551615\n"
                             "upload-enable: on\n"
                             "upload-period-minutes: 15\n"
                             "delete-archive-after-upload: off\n");

    ASSERT_EQ(cfg({"clear", "flush-level", "upload-enable"}).status, 0);
    // Clearing two fields is again one step, from version 1 to 2, and a field that was not named
    // keeps its value.
    const auto after = cfg({"show"}).out;
    EXPECT_NE(after.find("config-version: 2\n"), std::string::npos);
    EXPECT_NE(after.find("flush-level: unset\n"), std::string::npos);
    EXPECT_NE(after.find("upload-enable: unset\n"), std::string::npos);
    EXPECT_NE(after.find("trace-level: warn\n"), std::string::npos);
}

TEST_F(LogcfgTest, BadInputChangesNothing) {
    ASSERT_EQ(cfg({"set", "trace-level", "info"}).status, 0);
    // The first case puts a valid pair before the bad one, so the tool has to check everything
    // before it writes anything. Several values lie just past a limit: 4294967296 is one more than
    // 32 bits hold, and the directory has 128 characters where 127 are allowed.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"set", "trace-level", "info", "flush-level", "loud"}, "invalid level for flush-level"},
        {{"set", "trace-level"}, "set needs FIELD VALUE pairs"},
        {{"set", "colour", "red"}, "unknown field 'colour'"},
        {{"set", "rotation-file-num", "4294967296"}, "number out of range for rotation-file-num"},
        {{"set", "rotation-file-num", "-1"}, "invalid number for rotation-file-num"},
        {{"set", "log-directory", std::string(128, 'd')}, "longer than 127 characters"},
        {{"set", "upload-enable", "yes"}, "invalid value for upload-enable"},
        {{"clear"}, "clear needs at least one FIELD"},
        {{"show", "extra"}, "show takes no arguments"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--mode", "0999", "set", "trace-level", "err"}, "invalid mode '0999'"},
        {{"--group", "velm_no_such_group", "clear", "trace-level"}, "unknown group"},
        {{"create", "now"}, "create takes no arguments"},
        {{"reset", "now"}, "reset takes no arguments"},
        {{"remove", "now"}, "remove takes no arguments"},
        {{"--mode", "0600", "remove"}, "remove takes no --mode or --group"},
    };
    for (const auto& c : bad) {
        const auto r = cfg(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // One version for the first set and none for the bad commands. The version is the sharper
    // check, as a case that wrote "info" again would leave the level looking untouched.
    const auto shown = cfg({"show"}).out;
    EXPECT_NE(shown.find("config-version: 1\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("trace-level: info\n"), std::string::npos);

    const auto badName = run_program({LOGCFG, "--logger", "../etc", "show"});
    EXPECT_EQ(badName.status, 2);
    EXPECT_NE(badName.err.find("invalid logger name '../etc'"), std::string::npos);
    // A well-formed name without a segment is a failure of the operation, so the status is 1,
    // while the malformed name above counts as bad usage with 2.
    const auto missing = run_program({LOGCFG, "--logger", mLogger + "_absent", "show"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open segment " + mSegment + "_absent"), std::string::npos);
    EXPECT_EQ(run_program({LOGCFG, "--help"}).status, 0);
}

// --mode and --group, through the descriptor: on creation despite the creation mask, and on an
// existing segment, whose contents stay.
TEST_F(LogcfgTest, ModeAndGroupAsAsked) {
    const std::string shared = std::to_string(velm_test::SHARED_GID);
    // The steps build on each other. The first creates the segment with 0644 although the mask
    // would leave 0600. The second finds it there and changes mode and group only. The third
    // reaches version 2, so the create in between was not counted as a write, and without --group
    // the group stays as it was.
    const struct {
        std::vector<std::string> args;
        const char* said;
        mode_t mode;
        gid_t group;
    } steps[] = {
        {{"--mode", "0644", "set", "trace-level", "warn"}, "config-version 1", 0644, 0},
        {{"--mode", "0640", "--group", shared, "create"}, "exists", 0640, velm_test::SHARED_GID},
        {{"--mode", "0600", "clear", "flush-level"},
         "config-version 2",
         0600,
         velm_test::SHARED_GID},
    };
    const mode_t oldMask = ::umask(077);
    for (const auto& step : steps) {
        const auto r = cfg(step.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(step.said), std::string::npos) << r.out;
        struct stat st {};
        ASSERT_EQ(::stat(("/dev/shm/" + mSegment).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, step.mode) << r.out;
        EXPECT_EQ(st.st_gid, step.group) << r.out;
    }
    ::umask(oldMask);
    // The level from the first step has survived two changes of mode and the clearing of another
    // field.
    EXPECT_NE(cfg({"show"}).out.find("trace-level: warn\n"), std::string::npos);

    // Shows the other answer of create, "created" and not "exists". This segment has a different
    // name, which TearDown() does not know, so it is removed right here.
    const auto fresh = run_program({LOGCFG, "--logger", mLogger + "_new", "create"});
    ::shm_unlink((mSegment + "_new").c_str());
    EXPECT_EQ(fresh.out, mSegment + "_new: created\n");
}

// Another user may read a segment it may not write: show works, a write fails as before.
TEST_F(LogcfgTest, ReaderWithoutWriteAccessMayOnlyShow) {
    const std::string why = velm_test::can_run_as_other_user();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The owner creates the segment with read access for others but no write access, which is the
    // situation under test.
    ASSERT_EQ(cfg({"--mode", "0644", "set", "trace-level", "info"}).status, 0);
    // The same command line as in cfg(), but run under the other user's identity.
    auto as_other = [this](std::vector<std::string> args) {
        std::vector<std::string> argv{LOGCFG, "--logger", mLogger};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(velm_test::as_other_user(argv, false));
    };
    const auto shown = as_other({"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("trace-level: info\n"), std::string::npos);
    const auto denied = as_other({"set", "trace-level", "off"});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.err,
              "velm-logcfg: Failed to create shared memory " + mSegment + ": Permission denied\n");
    // Read again as the owner: the refused write has left the level alone.
    EXPECT_NE(cfg({"show"}).out.find("trace-level: info\n"), std::string::npos);
}

// reset empties every field; remove empties the segment before it deletes it, so a logger that
// still maps the removed segment goes back to its defaults and does not keep the last levels.
TEST_F(LogcfgTest, ResetAndRemove) {
    ASSERT_EQ(cfg({"set", "trace-level", "err", "flush-level", "warn", "log-directory", "/var/x",
                   "upload-enable", "on"})
                  .status,
              0);
    const auto reset = cfg({"reset"});
    ASSERT_EQ(reset.status, 0) << reset.err;
    const auto shown = cfg({"show"}).out;
    EXPECT_NE(shown.find("config-version: 2\n"), std::string::npos) << shown;
    for (const char* field :
         {"trace-level", "flush-level", "log-directory", "rotation-file-num", "rotation-file-bytes",
          "upload-enable", "upload-period-minutes", "delete-archive-after-upload"}) {
        EXPECT_NE(shown.find(std::string(field) + ": unset\n"), std::string::npos) << shown;
    }

    auto sink = std::make_shared<velm_log_test::TestSink>();
    ASSERT_EQ(cfg({"set", "trace-level", "err"}).status, 0);
    Logger logger({sink}, mLogger, nullptr);
    EXPECT_FALSE(logger.should_log(TraceLevel::info));
    const auto removed = cfg({"remove"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, mSegment + ": config-version 4\n  trace-level: err -> unset\n" +
                               mSegment + ": removed\n");
    struct stat st {};
    EXPECT_NE(::stat(("/dev/shm/" + mSegment).c_str(), &st), 0);
    EXPECT_TRUE(logger.should_log(TraceLevel::debug));  // the local default again

    const auto again = cfg({"remove"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "velm-logcfg: cannot remove segment " + mSegment + ": No such file or directory\n");
    EXPECT_NE(::stat(("/dev/shm/" + mSegment).c_str(), &st), 0);  // and not created either
}

// Anyone may plant a FIFO or a link under a segment's name in /dev/shm: every command refuses it
// at once, by name, instead of waiting for a writer on the FIFO or following the link.
TEST_F(LogcfgTest, RefusesAnythingButARegularFileAtOnce) {
    const std::string path = "/dev/shm/" + mSegment;
    velm_test::TempDir dir;
    const std::string target = dir.file("target");
    const struct {
        const char* kind;
        std::function<int()> make;
    } planted[] = {
        {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0666); }},
        {"a symbolic link", [&] { return ::symlink(target.c_str(), path.c_str()); }},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(p.kind);
        ASSERT_EQ(p.make(), 0);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"show"},
                                                     {"remove"},
                                                     {"set", "trace-level", "err"},
                                                     {"clear", "trace-level"},
                                                     {"create"}}) {
            const auto r = cfg(args);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, "velm-logcfg: refusing segment " + mSegment + ": it is " + p.kind +
                                 ", not a settings segment\n")
                << args[0];
        }
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "left in place";
        EXPECT_NE(::stat(target.c_str(), &st), 0) << "nothing created through the link";
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

// What the tool did, in its own words: a segment it had to create for a logger name that no
// logger has used (a typo, say) is announced; each field touched shows its old and new value;
// 'list' shows every settings segment with its access and the fields set.
TEST_F(LogcfgTest, SaysWhatItDid) {
    const auto first = cfg({"set", "trace-level", "warn", "rotation-file-num", "4"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err,
              "velm-logcfg: created " + mSegment + "; no logger of that name has one yet\n");
    EXPECT_EQ(first.out, mSegment +
                             ": config-version 1\n"
                             "  trace-level: unset -> warn\n"
                             "  rotation-file-num: unset -> 4\n");
    // Named fields are shown even when the value stays; reset shows what it withdrew.
    const struct {
        std::vector<std::string> args;
        std::string lines;
    } writes[] = {
        {{"set", "trace-level", "err", "log-directory", "/var/y"},
         ": config-version 2\n  trace-level: warn -> err\n  log-directory: unset -> \"/var/y\"\n"},
        {{"set", "rotation-file-num", "4"}, ": config-version 3\n  rotation-file-num: 4 -> 4\n"},
        {{"clear", "trace-level", "upload-enable"},
         ": config-version 4\n  trace-level: err -> unset\n  upload-enable: unset -> unset\n"},
    };
    for (const auto& w : writes) {
        const auto r = cfg(w.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // the segment exists now
        EXPECT_EQ(r.out, mSegment + w.lines);
    }

    ASSERT_EQ(::mkfifo(("/dev/shm/" + mSegment + "_fifo").c_str(), 0640), 0);
    ASSERT_EQ(cfg({"--mode", "0640", "create"}).status, 0);
    const auto listed = run_program({LOGCFG, "list"});
    ::unlink(("/dev/shm/" + mSegment + "_fifo").c_str());
    EXPECT_EQ(listed.status, 0) << listed.err;
    const std::string owner = std::string(::getpwuid(::geteuid())->pw_name) + " group " +
                              ::getgrgid(::getegid())->gr_name;
    const std::vector<std::string> lines = lines_of(listed.out);
    const auto line_of = [&lines](const std::string& start) {
        for (const std::string& l : lines) {
            if (l.rfind(start, 0) == 0) {
                return l;
            }
        }
        return std::string("(none)");
    };
    EXPECT_EQ(line_of(mSegment + " "), mSegment + " owner " + owner +
                                           " mode 0640: log-directory \"/var/y\", "
                                           "rotation-file-num 4");
    EXPECT_EQ(line_of(mSegment + "_fifo "),
              mSegment + "_fifo owner " + owner + " mode 0640: refused: it is a FIFO");
    EXPECT_EQ(run_program({LOGCFG, "--logger", mLogger, "list"}).status, 2);

    const auto version = run_program({LOGCFG, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("velm-logcfg ") + VELM_VERSION + "\n");
}

// The point of the tool: a running logger obeys the next write at its next call.
TEST_F(LogcfgTest, RunningLoggerObeysTheNextWrite) {
    auto sink = std::make_shared<velm_log_test::TestSink>();
    ASSERT_EQ(cfg({"set", "trace-level", "debug"}).status, 0);
    Logger logger({sink}, mLogger, nullptr);
    // Creating a logger already produces a version record; without this it would be the first
    // trace and shift the ones checked below.
    sink->clear();
    logger.info("before");
    // Raises both levels in one write while the logger is running, with no call to tell it. The
    // info record must then be dropped before it reaches the sink.
    ASSERT_EQ(cfg({"set", "trace-level", "err", "flush-level", "err"}).status, 0);
    logger.info("dropped");
    logger.err("kept");
    ASSERT_EQ(cfg({"clear", "trace-level"}).status, 0);  // back to the defaults below
    EXPECT_TRUE(logger.should_log(TraceLevel::err));
    const auto traces = sink->traces();
    // Only "before" and "kept" arrived. The flush mark differs because "kept" was logged at err
    // after the flush level had been set to err, while "before" was an info record from before
    // that write.
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].get_message(), "before");
    EXPECT_FALSE(traces[0].is_flush_needed());
    EXPECT_EQ(traces[1].get_message(), "kept");
    EXPECT_TRUE(traces[1].is_flush_needed());
}

}  // namespace
