// velm-logd: a stand-in for the device's system log daemon. Creates the log queue, receives the
// serialised records and writes each as a console line to standard output, a file, or rotated
// files in the directory the log settings name (velm_logd_files.hpp); with --journal each record
// also goes to the systemd journal.
//
// Nothing received is dropped without a word: lines that cannot go to the log files go to
// standard output after one error line, and a failed write to standard output or --output stops
// the daemon with status 1. Each record is one line, its control characters escaped
// (velm_logd_lines.hpp).
//
// Cost: records are received back to back in batches of up to 64, then each is read in place and
// its line appended to an output buffer, written out when it fills and whenever the queue runs
// empty, so a burst of records costs one receive each and a write per 64 KiB, to the files as to
// standard output or --output.
//
// Signals: SIGINT and SIGTERM are blocked and read from a signalfd, polled together with the
// queue's descriptor, so stopping needs no work in a signal handler.
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef VELM_LOGD_JOURNAL
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

#include "log/config/velm_log_message_queue_config.hpp"
#include "log/format/velm_log_basic_formatter.hpp"
#include "log/model/velm_log_runtime_trace.hpp"
#include "velm_logd_files.hpp"
#include "velm_logd_lines.hpp"
#include "velm_tool_group.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: velm-logd [--queue NAME] [--capacity N] [--message-size BYTES] [--mode OCTAL]\n"
    "                 [--group NAME|GID] [--output FILE] [--unlink-on-exit]\n"
    "                 [--directory-from-settings [--settings-logger NAME]] [--journal]\n"
    "       velm-logd --version\n"
    "Creates the log queue (default /velm_log_mq, 10 messages of 8192 bytes, mode 0660),\n"
    "receives log records and writes each as one console line to standard output or FILE\n"
    "(a backslash as \\\\, newline as \\n, tab as \\t, other control characters as \\xHH).\n"
    "--directory-from-settings writes velm-logd.log in the settings' log-directory instead,\n"
    "rotated at rotation-file-bytes into velm-logd.log.N, N counting up (the highest is the\n"
    "newest), keeping rotation-file-num of them (0: the one file is emptied instead); changes\n"
    "apply from the next record. The settings come from the global segment (velm_log_config),\n"
    "with --settings-logger from that logger's segment first; a field set in neither has its\n"
    "default (/var/log/kestnorv, 40, 128000). A directory that is a symbolic link or cannot be\n"
    "written: one error line, and the records go to standard output.\n"
    "Records that do not parse are skipped: the first is reported, then a count at most once\n"
    "a minute.\n"
    "--journal also sends each record to the systemd journal (priority from its level, field\n"
    "VELM_LOGGER with its logger's name); without a journal the daemon does not start.\n"
    "--mode and --group set who may send to a queue this daemon creates (an existing queue\n"
    "keeps its own): e.g. --mode 0620 --group hub lets the services of group hub log to it.\n"
    "Stops on SIGINT or SIGTERM; --unlink-on-exit then removes the queue.\n"
    "Exit status: 0 stopped by a signal or --help, 1 runtime failure, 2 bad usage.\n";

struct Options {
    std::string queue = Velmora::Log::Daemon::VELM_LOG_DAEMON_MQ_NAME;
    long capacity = 10;
    long messageSize = 8192;
    mode_t mode = 0660;
    std::optional<gid_t> group;
    std::string output;
    bool unlinkOnExit = false;
    bool directoryFromSettings = false;
    std::optional<std::string> settingsLogger;
    bool journal = false;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "velm-logd: %s\nRun 'velm-logd --help' for usage.\n", message.c_str());
    std::exit(2);
}

long parse_number(const std::string& option, const std::string& text, int base, long min,
                  long max) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, base);
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max ||
        text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        usage_error("invalid value for " + option + ": '" + text + "'");
    }
    return value;
}

Options parse_options(int argc, char** argv) {
    Options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error("missing value for " + arg);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("velm-logd %s\n", VELM_VERSION);
            std::exit(0);
        } else if (arg == "--queue") {
            opts.queue = value();
            // One leading slash, then a name without slashes, as the queue calls expect.
            if (opts.queue.size() < 2 || opts.queue[0] != '/' ||
                opts.queue.find('/', 1) != std::string::npos || opts.queue.size() > 255) {
                usage_error("invalid queue name '" + opts.queue + "' (expected /name)");
            }
        } else if (arg == "--capacity") {
            opts.capacity = parse_number(arg, value(), 10, 1, 65536);
        } else if (arg == "--message-size") {
            opts.messageSize = parse_number(arg, value(), 10, 1, 16 * 1024 * 1024);
        } else if (arg == "--mode") {
            opts.mode = static_cast<mode_t>(parse_number(arg, value(), 8, 0, 0777));
        } else if (arg == "--group") {
            const std::string text = value();
            opts.group = velm_tools::parse_group(text);
            if (!opts.group) {
                usage_error("unknown group '" + text + "' (a group name or id)");
            }
        } else if (arg == "--output") {
            opts.output = value();
        } else if (arg == "--unlink-on-exit") {
            opts.unlinkOnExit = true;
        } else if (arg == "--directory-from-settings") {
            opts.directoryFromSettings = true;
        } else if (arg == "--settings-logger") {
            opts.settingsLogger = value();
            if (!velm_tools::valid_logger_name(*opts.settingsLogger)) {
                usage_error("invalid logger name '" + *opts.settingsLogger +
                            "' (letters, digits, _, - and . only)");
            }
        } else if (arg == "--journal") {
            opts.journal = true;
        } else {
            usage_error("unknown argument '" + arg + "'");
        }
    }
    if (opts.directoryFromSettings && !opts.output.empty()) {
        usage_error("--output and --directory-from-settings exclude each other");
    }
    if (opts.settingsLogger && !opts.directoryFromSettings) {
        usage_error("--settings-logger needs --directory-from-settings");
    }
    return opts;
}

// Owns one descriptor; close is safe to repeat.
class Fd {
  public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }
    void reset() noexcept {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }

  private:
    int mFd;
};

// Opens the queue for reading, creating it when missing; only the creator sets the mode.
mqd_t open_queue(const Options& opts) {
    mq_attr attr{};
    attr.mq_maxmsg = opts.capacity;
    attr.mq_msgsize = opts.messageSize;
    const int flags = O_RDONLY | O_NONBLOCK;
    mqd_t q = ::mq_open(opts.queue.c_str(), flags | O_CREAT | O_EXCL, opts.mode, &attr);
    if (q != static_cast<mqd_t>(-1)) {
        // Group first (a change of owner may clear mode bits); the creation mask must not narrow
        // the mode. A queue we cannot give to the asked group is not left behind half set up.
        if (opts.group && ::fchown(q, static_cast<uid_t>(-1), *opts.group) != 0) {
            const int err = errno;
            std::fprintf(stderr, "velm-logd: cannot give queue %s to group %u: %s\n",
                         opts.queue.c_str(), static_cast<unsigned>(*opts.group),
                         std::strerror(err));
            ::mq_close(q);
            ::mq_unlink(opts.queue.c_str());
            errno = err;
            return static_cast<mqd_t>(-1);
        }
        (void)::fchmod(q, opts.mode);
        return q;
    }
    if (errno == EEXIST) {
        q = ::mq_open(opts.queue.c_str(), flags);
        if (q != static_cast<mqd_t>(-1)) {
            std::fprintf(stderr, "velm-logd: using the existing queue %s\n", opts.queue.c_str());
        }
    }
    return q;
}

#ifdef VELM_LOGD_JOURNAL
int journal_priority(Velmora::Log::TraceLevel level) {
    switch (level) {
        case Velmora::Log::TraceLevel::err:
            return LOG_ERR;
        case Velmora::Log::TraceLevel::warn:
            return LOG_WARNING;
        case Velmora::Log::TraceLevel::info:
            return LOG_INFO;
        default:
            return LOG_DEBUG;
    }
}
#endif

// Where the formatted lines go: --output or standard output, or the log files while they can be
// written, with standard output taking over from a failure until the settings change.
class Outputs {
  public:
    Outputs(int stream, const Options& opts) : mStream(stream), mJournal(opts.journal) {
        if (opts.directoryFromSettings) {
            mSettings.emplace(opts.settingsLogger);
        }
    }

    // Follows the settings (when they decide where lines go); called before every batch of
    // records so a change applies from the next record received. False only when standard output
    // failed.
    bool follow_settings() {
        if (!mSettings || !mSettings->changed()) {
            return true;
        }
        const velm_logd::FileSettings wanted = mSettings->current();
        if (mFiles.is_open() && wanted.directory == mCurrent.directory) {
            mFiles.set_limits(wanted.keep, wanted.limit);
            mCurrent = wanted;
            return true;
        }
        if (mFiles.is_open() && !mFiles.close()) {
            return fall_back_();
        }
        mCurrent = wanted;
        if (!mFiles.open(wanted)) {
            return fall_back_();
        }
        std::fprintf(stderr, "velm-logd: writing %s (%llu bytes a file, %u rotated kept)\n",
                     mFiles.path().c_str(), static_cast<unsigned long long>(wanted.limit),
                     wanted.keep);
        return true;
    }

    // False when the record could not be written anywhere (standard output or --output failed).
    bool write(const Velmora::Log::RuntimeTrace::Fields& record) {
        if (mFiles.is_open()) {
            mLine.clear();
            velm_logd::append_line(mLine, record);
            return mFiles.add(mLine) || fall_back_();
        }
        velm_logd::append_line(mStreamBuffer, record);
        return mStreamBuffer.size() < STREAM_BUFFER_BYTES || flush_stream_();
    }

    // At the end of every burst of records, so none waits in a buffer while the queue is idle.
    bool flush() {
        return flush_stream_() && (!mFiles.is_open() || mFiles.flush() || fall_back_());
    }

    // A record that could not go to the journal is still in the files; say so once a streak.
    // The journal takes the message as sent, up to a NUL byte, as it takes a C string.
    void journal(const Velmora::Log::RuntimeTrace::Fields& record) {
#ifdef VELM_LOGD_JOURNAL
        if (!mJournal) {
            return;
        }
        const std::string name(record.loggerName);
        const int r = sd_journal_send("MESSAGE=%.*s", static_cast<int>(record.message.size()),
                                      record.message.data(), "PRIORITY=%i",
                                      journal_priority(record.level), "VELM_LOGGER=%s",
                                      name.c_str(), "SYSLOG_IDENTIFIER=%s", name.c_str(), nullptr);
        if (r < 0 && !mJournalFailing) {
            std::fprintf(stderr,
                         "velm-logd: cannot send to the journal: %s; records still go to the "
                         "log output\n",
                         std::strerror(-r));
        }
        mJournalFailing = r < 0;
#else
        (void)record;
#endif
    }

  private:
    static constexpr std::size_t STREAM_BUFFER_BYTES = 64 * 1024;

    // The files failed: one error line, then every line they did not take, to standard output.
    bool fall_back_() {
        std::fprintf(stderr, "velm-logd: %s; records go to standard output\n",
                     mFiles.error().c_str());
        std::fflush(stderr);
        mStreamBuffer.append(mFiles.take_unwritten());
        return flush_stream_();
    }

    // A failed write keeps nothing back: the daemon stops on it.
    bool flush_stream_() {
        const bool ok = velm_logd::write_all(mStream, mStreamBuffer);
        mStreamBuffer.clear();
        return ok;
    }

    int mStream;
    std::string mStreamBuffer;  // lines for standard output or --output, not yet written
    std::string mLine;          // the line of the record at hand, for the files
    [[maybe_unused]] bool mJournal;
    [[maybe_unused]] bool mJournalFailing = false;
    std::optional<velm_logd::SettingsSource> mSettings;
    velm_logd::FileSettings mCurrent;
    velm_logd::FileLog mFiles;
};

// Sends the start line; false, with the reason on standard error, when there is no journal.
// sd_journal_send succeeds silently where no journal listens, so the test is a connection to
// the journal's stream socket, which fails there.
bool journal_ready(const Options& opts) {
#ifdef VELM_LOGD_JOURNAL
    int r = sd_journal_stream_fd("velm-logd", LOG_INFO, 0);
    if (r >= 0) {
        ::close(r);
        r = sd_journal_send("MESSAGE=velm-logd: records of %s follow", opts.queue.c_str(),
                            "PRIORITY=%i", LOG_INFO, nullptr);
    }
    if (r < 0) {
        std::fprintf(stderr, "velm-logd: --journal: cannot reach the systemd journal: %s\n",
                     std::strerror(-r));
        return false;
    }
    return true;
#else
    (void)opts;
    std::fprintf(stderr, "velm-logd: --journal: this build has no journal support\n");
    return false;
#endif
}

// Records received back to back, before any is parsed or written: a receive from a full queue
// also wakes a writer blocked on it, and receives that follow each other closely leave the
// writers less time to fill the queue and block again than receives with a record's work between
// them, so a burst wakes fewer writers.
struct Batch {
    static constexpr std::size_t RECORDS = 64;
    static constexpr std::size_t BYTES = 256 * 1024;
    std::string bytes;                 // the payloads, one after the other
    std::vector<std::size_t> lengths;  // of each payload
};

// Receives up to a batch. False when the queue ran empty (or the receive failed: then with
// `status` 1 and the reason on standard error).
bool receive_batch(mqd_t queue, std::vector<char>& buffer, Batch& batch, int& status) {
    batch.bytes.clear();
    batch.lengths.clear();
    while (batch.lengths.size() < Batch::RECORDS && batch.bytes.size() < Batch::BYTES) {
        const ssize_t n = ::mq_receive(queue, buffer.data(), buffer.size(), nullptr);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "velm-logd: receive failed: %s\n", std::strerror(errno));
                status = 1;
            }
            return false;
        }
        batch.bytes.append(buffer.data(), static_cast<std::size_t>(n));
        batch.lengths.push_back(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes the records of a batch in the order received; false when the output failed. The
// settings are looked at once a batch: all its records were received before that look.
bool write_batch(const Batch& batch, Outputs& outputs, velm_logd::UnparsableRecords& unparsable) {
    if (batch.lengths.empty()) {
        return true;
    }
    if (!outputs.follow_settings()) {
        return false;
    }
    std::size_t at = 0;
    for (const std::size_t n : batch.lengths) {
        const std::string_view payload = std::string_view(batch.bytes).substr(at, n);
        at += n;
        Velmora::Log::RuntimeTrace::Fields record;
        if (const char* why = Velmora::Log::RuntimeTrace::parse(payload, record)) {
            unparsable.add(n, why);
            continue;
        }
        if (!outputs.write(record)) {
            return false;
        }
        outputs.journal(record);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opts = parse_options(argc, argv);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::fprintf(stderr, "velm-logd: cannot block signals: %s\n", std::strerror(errno));
        return 1;
    }
    // A reader that goes away must give a write error, not kill the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    Fd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (signals.get() < 0) {
        std::fprintf(stderr, "velm-logd: cannot watch signals: %s\n", std::strerror(errno));
        return 1;
    }

    Fd output(opts.output.empty()
                  ? ::dup(STDOUT_FILENO)
                  : ::open(opts.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
    if (output.get() < 0) {
        std::fprintf(stderr, "velm-logd: cannot open output %s: %s\n",
                     opts.output.empty() ? "(standard output)" : opts.output.c_str(),
                     std::strerror(errno));
        return 1;
    }

    if (opts.journal && !journal_ready(opts)) {
        return 1;
    }
    Outputs outputs(output.get(), opts);

    const mqd_t queue = open_queue(opts);
    if (queue == static_cast<mqd_t>(-1)) {
        std::fprintf(stderr, "velm-logd: cannot create queue %s: %s\n", opts.queue.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Where the settings point is known, and a directory that cannot be used is said, at start.
    if (!outputs.follow_settings()) {
        std::fprintf(stderr, "velm-logd: cannot write output: %s\n", std::strerror(errno));
        ::mq_close(queue);
        return 1;
    }
    mq_attr attr{};
    ::mq_getattr(queue, &attr);
    std::vector<char> buffer(static_cast<std::size_t>(attr.mq_msgsize));
    Batch batch;
    std::fprintf(stderr, "velm-logd: receiving on %s (%ld messages of %ld bytes)\n",
                 opts.queue.c_str(), static_cast<long>(attr.mq_maxmsg),
                 static_cast<long>(attr.mq_msgsize));
    std::fflush(stderr);

    velm_logd::UnparsableRecords unparsable(stderr);
    int status = 0;
    bool running = true;
    while (running) {
        pollfd fds[2] = {{queue, POLLIN, 0}, {signals.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "velm-logd: poll failed: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                std::fprintf(stderr, "velm-logd: stopping on signal %u\n", info.ssi_signo);
            }
            running = false;
        }
        // Drain what is there, also on the way out, so no delivered record goes unwritten.
        bool drained = false;
        while (!drained && status == 0) {
            drained = !receive_batch(queue, buffer, batch, status);
            if (status != 0) {
                running = false;
            }
            if (!write_batch(batch, outputs, unparsable) || (drained && !outputs.flush())) {
                std::fprintf(stderr, "velm-logd: cannot write output: %s\n", std::strerror(errno));
                status = 1;
                running = false;
            }
        }
    }

    // Whatever way the loop ended, nothing received stays in a buffer, nor uncounted.
    unparsable.report(velm_logd::UnparsableRecords::Clock::now(), true);
    if (!outputs.flush()) {
        std::fprintf(stderr, "velm-logd: cannot write output: %s\n", std::strerror(errno));
        status = 1;
    }
    ::mq_close(queue);
    if (opts.unlinkOnExit && ::mq_unlink(opts.queue.c_str()) != 0) {
        std::fprintf(stderr, "velm-logd: cannot remove queue %s: %s\n", opts.queue.c_str(),
                     std::strerror(errno));
        status = 1;
    }
    return status;
}
