// velm-logd side by side with the syslog daemons it stands in for, and with the ceiling of its
// transport, in one run of alternating rounds: each round runs every path once (in an order that
// shifts by one path each round), and the closing table gives the medians over the rounds.
//
//   logd-dir-10, -64     velm-logd --directory-from-settings (one file, no rotation), queue of
//                        10 and of 64 records
//   logd-output-10, -64  velm-logd --output FILE
//   logd-stdout-10, -64  velm-logd, standard output to /dev/null
//   busybox              busybox syslogd -n -O FILE -S
//   rsyslog              rsyslogd -n with imuxsock (rate limit off) into one omfile
//   bare-10, -64         the POSIX queue alone: a reader that polls and drains it, discarding
//
// Every path gets the same records: W writer processes (--writers, 4) each log R messages
// (--records, 50000; --full: 1,000,000 and 5 rounds) of 100 bytes that carry the writer and a
// sequence number. The writers to velm-logd and the bare queue log through the library's
// message-queue sink (a Logger of their own), the writers to the syslog daemons send datagrams
// as syslog(3) does, to the daemon's socket. A round of a path runs from the moment every writer
// is ready to the moment the last record is in the file, read back as it grows: every record
// once and in order within its writer, or the path's round is reported as failed. With standard
// output to /dev/null the check is the byte count the daemon wrote; the bare reader counts.
//
// Isolation: the bench runs in a mount and an IPC namespace of its own (as root, or in a user
// namespace), so its queues are its own and their limit (fs.mqueue.msg_max) is raised for the
// queues of 64 in it alone; with its own /dev/shm (so no settings segment of the machine is read or
// made) and a tmpfs for the files; each syslog daemon runs in a further mount and network namespace
// whose /dev is a private directory, so its /dev/log is a private socket. The machine's /dev/log
// and its daemons are never touched.
//
// CPU per record: user + system time of the writer processes, and of the daemon (or reader)
// during the round, each divided by the records of the round.
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/config/velm_log_message_queue_config.hpp"
#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/format/velm_log_basic_formatter.hpp"
#include "log/sinks/velm_log_message_queue_sink.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "log/velm_log_logger.hpp"

namespace {

using namespace Velmora::Log;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MESSAGE_BYTES = 100;
const std::string LOGGER = "velm_logd_bench";
constexpr auto STALL_LIMIT = std::chrono::seconds(30);  // no progress that long: the round failed

struct Options {
    int writers = 4;
    long records = 50000;
    int rounds = 5;
    std::vector<std::string> only;
    std::string logd = VELM_LOGD_PATH;  // another build's, to compare two
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "velm_logd_bench: %s\n", what.c_str());
    std::exit(1);
}

// "VLB w3 s00000042 xxx...": 100 bytes, the writer and its sequence number first.
std::string message(int writer, long seq) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, "VLB w%d s%08ld ", writer, seq);
    std::string text(head, static_cast<std::size_t>(n));
    text.resize(MESSAGE_BYTES, 'x');
    return text;
}

double cpu_us(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// A field of /proc/PID/<file> that follows `key`, or -1.
long long proc_value(pid_t pid, const char* file, const char* key) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char text[4096] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const char* p = n > 0 ? std::strstr(text, key) : nullptr;
    return p == nullptr ? -1 : std::atoll(p + std::strlen(key));
}

// User + system time of a whole process (all its threads) so far.
double process_cpu_us(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(text, ')');
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (n == 0 || p == nullptr ||
        std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    return text;
}

// The bench's own namespace: private mounts, a fresh /dev/shm, a tmpfs for the files.
std::string enter_private_namespace() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) {
            fail(std::string("needs root or user namespaces for private mounts: ") +
                 std::strerror(errno));
        }
        auto put = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                           static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                ::close(fd);
            }
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            fail("cannot map the user namespace's ids");
        }
    }
    // The queues' limit is the IPC namespace's own: raised here for the queues of 64.
    const int limit = ::open("/proc/sys/fs/mqueue/msg_max", O_WRONLY | O_CLOEXEC);
    if (limit < 0 || ::write(limit, "64", 2) != 2) {
        std::fprintf(stderr,
                     "velm_logd_bench: cannot raise fs.mqueue.msg_max to 64 (%s): the "
                     "queues of 64 will fail\n",
                     std::strerror(errno));
    }
    if (limit >= 0) {
        ::close(limit);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("velm_logd_bench", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        fail(std::string("cannot make private mounts: ") + std::strerror(errno));
    }
    char work[] = "/tmp/velm_logd_bench.XXXXXX";
    if (::mkdtemp(work) == nullptr ||
        ::mount("velm_logd_bench", work, "tmpfs", MS_NOSUID, "mode=0700") != 0) {
        fail(std::string("cannot mount a tmpfs for the files: ") + std::strerror(errno));
    }
    // The syslog daemons' /dev: a directory with the few nodes a daemon may open, and its log
    // socket.
    const std::string dev = std::string(work) + "/dev";
    ::mkdir(dev.c_str(), 0755);
    for (const char* node : {"null", "zero", "random", "urandom"}) {
        const int fd = ::open((dev + "/" + node).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return work;
}

// Runs in the child of a syslog daemon before exec: /dev is the private directory from here on.
void use_private_dev(const std::string& dev) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(126);
    }
    for (const char* node : {"null", "zero", "random", "urandom"}) {
        const std::string from = std::string("/dev/") + node;
        const std::string to = dev + "/" + node;
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(126);
        }
    }
    if (::mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(126);
    }
}

// A program under test: standard output to `out`, standard error to `err`; with `privateDev`,
// in namespaces of its own whose /dev is that directory.
class Program {
  public:
    Program(std::vector<std::string> argv, const std::string& out, const std::string& err,
            const std::string& privateDev) {
        mPid = ::fork();
        if (mPid == 0) {
            if (!privateDev.empty()) {
                use_private_dev(privateDev);
            }
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) {
                ::_exit(126);
            }
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        mErr = err;
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return mPid; }
    bool alive() { return mPid > 0 && ::waitpid(mPid, nullptr, WNOHANG) == 0; }
    std::string said() const { return read_file(mErr); }

    void stop() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }

  private:
    pid_t mPid = -1;
    std::string mErr;
};

// One result of one path in one round.
struct Sample {
    double seconds = 0;
    double writersUs = 0;  // CPU per record
    double daemonUs = 0;
    std::string problem;  // empty when every record arrived once and in order
};

// Reads a growing file and checks the records in it: per writer, sequence numbers 0, 1, 2, ...
class RecordCheck {
  public:
    RecordCheck(std::string path, const Options& opts)
        : mPath(std::move(path)), mRecords(opts.records), mNext(opts.writers, 0) {}
    ~RecordCheck() {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    RecordCheck(const RecordCheck&) = delete;
    RecordCheck& operator=(const RecordCheck&) = delete;

    bool complete() const { return mDone == mNext.size() || !mProblem.empty(); }
    const std::string& problem() const { return mProblem; }
    long seen() const { return mSeen; }

    // Reads what was appended; true when something was.
    bool poll() {
        if (mFd < 0 && (mFd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            return false;
        }
        char buf[1 << 16];
        bool any = false;
        ssize_t n;
        while ((n = ::read(mFd, buf, sizeof buf)) > 0) {
            any = true;
            mPending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t pos = 0;
        for (std::size_t nl; (nl = mPending.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            line_(std::string_view(mPending).substr(pos, nl - pos));
        }
        mPending.erase(0, pos);
        return any;
    }

  private:
    void line_(std::string_view line) {
        const std::size_t at = line.find("VLB w");
        if (at == std::string_view::npos || !mProblem.empty()) {
            return;  // a daemon's own line
        }
        const char* p = line.data() + at + 5;
        char* end = nullptr;
        const long writer = std::strtol(p, &end, 10);
        const long seq = end[0] == ' ' && end[1] == 's' ? std::strtol(end + 2, nullptr, 10) : -1;
        if (writer < 0 || writer >= static_cast<long>(mNext.size()) || seq < 0) {
            mProblem = "unreadable record line: " + std::string(line);
            return;
        }
        long& next = mNext[static_cast<std::size_t>(writer)];
        if (seq != next) {
            mProblem = "writer " + std::to_string(writer) + ": record " + std::to_string(seq) +
                       " where " + std::to_string(next) + " was due (" +
                       (seq < next ? "duplicated or reordered" : "lost or reordered") + ")";
            return;
        }
        ++mSeen;
        if (++next == mRecords) {
            ++mDone;
        }
    }

    std::string mPath;
    long mRecords;
    std::vector<long> mNext;
    std::size_t mDone = 0;
    long mSeen = 0;
    std::string mProblem;
    std::string mPending;
    int mFd = -1;
};

// The writer processes: each sets up, says it is ready, waits for the start, sends its records.
class Writers {
  public:
    using Body = std::function<int(int writer)>;  // runs in the child; returns failed sends
    using Setup = std::function<Body(int writer)>;

    Writers(const Options& opts, const Setup& setup) : mRecords(opts.writers * opts.records) {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            fail("pipe failed");
        }
        for (int w = 0; w < opts.writers; ++w) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_NAME, "bench-writer");
                ::close(ready[0]);
                ::close(go[1]);
                Body body = setup(w);
                const char one = 1;
                (void)!::write(ready[1], &one, 1);
                char none;
                (void)!::read(go[0], &none, 1);  // end of file: the start
                ::_exit(std::min(body(w), 255));
            }
            mPids.push_back(pid);
        }
        ::close(ready[1]);
        ::close(go[0]);
        mReady = ready[0];
        mGo = go[1];
    }
    ~Writers() {
        if (mGo >= 0) {
            ::close(mGo);
        }
        finish();
        ::close(mReady);
    }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    bool wait_ready() {
        for (std::size_t i = 0; i < mPids.size(); ++i) {
            char c;
            if (::read(mReady, &c, 1) != 1) {
                return false;
            }
        }
        return true;
    }
    void start() {
        ::close(mGo);
        mGo = -1;
    }
    // Waits for every writer; their CPU time per record of the round, and the failed sends.
    double finish() {
        for (pid_t pid : mPids) {
            int status = 0;
            rusage usage{};
            if (::wait4(pid, &status, 0, &usage) == pid) {
                mCpu += cpu_us(usage);
                mFailed += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            }
        }
        mPids.clear();
        return mCpu / static_cast<double>(mRecords);
    }
    long failed() const { return mFailed; }
    long records() const { return mRecords; }

  private:
    std::vector<pid_t> mPids;
    long mRecords;
    double mCpu = 0;
    long mFailed = 0;
    int mReady = -1;
    int mGo = -1;
};

// Writers that log through the library's message-queue sink into `queue`.
Writers::Setup library_writers(const std::string& queue, const Options& opts) {
    return [queue, records = opts.records](int) -> Writers::Body {
        auto sink = std::make_shared<MessageQueueSink>(
            queue, Velmora::Log::Daemon::VELM_LOG_DAEMON_MQ_WRITE_TIMEOUT_MS);
        std::shared_ptr<BaseSink> sinks[] = {sink};
        auto logger = std::make_shared<Logger>(std::begin(sinks), std::end(sinks), LOGGER, nullptr);
        return [logger, records](int w) {
            const std::string pad(MESSAGE_BYTES - message(w, 0).find_last_of(' ') - 1, 'x');
            for (long i = 0; i < records; ++i) {
                logger->info(FMT_STRING("VLB w{} s{:08} {}"), w, i, pad);
            }
            return 0;  // what the sink lost shows in the check, as a reader sees it
        };
    };
}

// Writers that send syslog(3) datagrams ("<14>Mmm dd hh:mm:ss tag[pid]: message") to `socket`.
Writers::Setup syslog_writers(const std::string& socketPath, const Options& opts) {
    return [socketPath, records = opts.records](int) -> Writers::Body {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::_exit(255);
        }
        // A send waits for room, as syslog(3)'s does, but not for ever.
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return [fd, records](int w) {
            int failed = 0;
            const pid_t pid = ::getpid();
            for (long i = 0; i < records; ++i) {
                const std::string text = message(w, i);
                const std::time_t now = std::time(nullptr);
                std::tm tm{};
                ::localtime_r(&now, &tm);
                char stamp[32];
                std::strftime(stamp, sizeof stamp, "%h %e %T", &tm);
                char buf[512];
                const int n = std::snprintf(buf, sizeof buf, "<14>%s vlb[%d]: %s", stamp,
                                            static_cast<int>(pid), text.c_str());
                ssize_t sent;
                while ((sent = ::send(fd, buf, static_cast<std::size_t>(n), 0)) < 0 &&
                       errno == EINTR) {
                }
                failed += sent == n ? 0 : 1;
            }
            return failed;
        };
    };
}

// Runs a round: writers ready, start, then `done` polled until true. `progress` tells how far the
// path got (records or bytes): no change for STALL_LIMIT ends the round as failed, with `why`.
Sample measure(Writers& writers, pid_t cpuPid, const std::function<bool()>& done,
               const std::function<long long()>& progress,
               const std::function<std::string()>& why) {
    Sample s;
    if (!writers.wait_ready()) {
        s.problem = "a writer did not start";
        return s;
    }
    const double cpu0 = process_cpu_us(cpuPid);
    const auto t0 = Clock::now();
    writers.start();
    auto lastProgress = t0;
    long long last = -1;
    while (!done()) {
        const long long now = progress();
        if (now != last) {
            last = now;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > STALL_LIMIT) {
            s.problem = why();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    s.daemonUs = process_cpu_us(cpuPid) - cpu0;
    s.writersUs = writers.finish();
    const double records = static_cast<double>(writers.records());
    s.daemonUs /= records;
    if (s.problem.empty() && writers.failed() > 0) {
        s.problem = std::to_string(writers.failed()) + " sends failed";
    }
    return s;
}

struct Env {
    Options opts;
    std::string work;  // tmpfs
    std::string logd;
    std::size_t recordLineBytes = 0;   // velm-logd's line of one record
    std::size_t versionLineBytes = 0;  // velm-logd's line of a logger's first record
    int round = 0;
};

std::string queue_name(const Env& env, const std::string& path) {
    return "/velm_logd_bench_" + std::to_string(::getpid()) + "_" + path + "_" +
           std::to_string(env.round);
}

// A file that is read back as it grows: every record once and in order, then done.
Sample measure_file(Writers& writers, pid_t daemon, const std::string& file, const Options& opts) {
    RecordCheck check(file, opts);
    Sample s = measure(
        writers, daemon,
        [&] {
            check.poll();
            return check.complete();
        },
        [&] { return check.seen(); },
        [&] { return std::to_string(check.seen()) + " records in " + file; });
    if (s.problem.empty()) {
        s.problem = check.problem();
    }
    return s;
}

enum class LogdMode { directory, output, standardOutput };

Sample run_logd(const Env& env, const std::string& name, LogdMode mode, long capacity) {
    const std::string queue = queue_name(env, name);
    const std::string dir = env.work + "/" + name;
    ::mkdir(dir.c_str(), 0700);
    std::vector<std::string> argv{
        env.logd, "--queue", queue, "--capacity", std::to_string(capacity), "--unlink-on-exit"};
    std::string file;
    if (mode == LogdMode::directory) {
        const std::string settingsLogger = "velm_logd_bench_files";
        IpcSharedMemory<ClearableLogConfiguration> seg(
            assemble_shm_individual_config_name(settingsLogger), std::ios_base::out,
            static_cast<IpcPermMode>(0600));
        ClearableLogConfiguration c;
        c.set_log_directory(dir);
        c.set_log_rotation_file_num(1);
        c.set_log_rotation_file_bytes(std::uint64_t(1) << 60);  // one file for the whole round
        c.refresh_spec_version();
        seg.get_data() = c;
        argv.insert(argv.end(), {"--directory-from-settings", "--settings-logger", settingsLogger});
        file = dir + "/velm-logd.log";
    } else if (mode == LogdMode::output) {
        file = dir + "/output.log";
        argv.insert(argv.end(), {"--output", file});
    }
    Program daemon(argv, mode == LogdMode::standardOutput ? "/dev/null" : dir + "/stdout",
                   dir + "/stderr", "");
    Sample s;
    if (!wait_until([&] { return daemon.said().find("receiving on") != std::string::npos; },
                    std::chrono::seconds(10))) {
        s.problem = "velm-logd did not start: " + daemon.said();
    } else if (mode != LogdMode::standardOutput) {
        Writers writers(env.opts, library_writers(queue, env.opts));
        s = measure_file(writers, daemon.pid(), file, env.opts);
    } else {
        // All the daemon writes from here on goes to /dev/null: its byte count is the check.
        const long long before = proc_value(daemon.pid(), "io", "wchar: ");
        const long long expected = static_cast<long long>(env.opts.writers) *
                                   (static_cast<long long>(env.versionLineBytes) +
                                    env.opts.records * static_cast<long long>(env.recordLineBytes));
        long long written = 0;
        Writers writers(env.opts, library_writers(queue, env.opts));
        s = measure(
            writers, daemon.pid(),
            [&] {
                written = proc_value(daemon.pid(), "io", "wchar: ") - before;
                return written >= expected;
            },
            [&] { return written; },
            [&] {
                return "wrote " + std::to_string(written) + " of " + std::to_string(expected) +
                       " bytes";
            });
        if (s.problem.empty() && written != expected) {
            s.problem =
                "wrote " + std::to_string(written) + " bytes, not " + std::to_string(expected);
        }
    }
    daemon.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return s;
}

// A syslog daemon in its private /dev, ready once its socket is there.
Sample run_syslog(const Env& env, const std::string& name,
                  const std::function<std::vector<std::string>(const std::string& dir,
                                                               const std::string& file)>& command) {
    const std::string dir = env.work + "/" + name;
    const std::string file = dir + "/messages";
    const std::string socketPath = env.work + "/dev/log";
    ::mkdir(dir.c_str(), 0700);
    ::unlink(socketPath.c_str());
    Program daemon(command(dir, file), dir + "/stdout", dir + "/stderr", env.work + "/dev");
    Sample s;
    struct stat st {};
    if (!wait_until([&] { return ::stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); },
                    std::chrono::seconds(10))) {
        s.problem = name + " did not start: " + daemon.said();
    } else {
        Writers writers(env.opts, syslog_writers(socketPath, env.opts));
        s = measure_file(writers, daemon.pid(), file, env.opts);
    }
    daemon.stop();
    ::unlink(socketPath.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return s;
}

Sample run_busybox(const Env& env, const std::string& name) {
    return run_syslog(env, name, [](const std::string&, const std::string& file) {
        return std::vector<std::string>{"busybox", "syslogd", "-n", "-O", file, "-S"};
    });
}

Sample run_rsyslog(const Env& env, const std::string& name) {
    return run_syslog(env, name, [](const std::string& dir, const std::string& file) {
        // Only the private socket, no rate limit, every message into one file.
        const std::string conf = dir + "/rsyslog.conf";
        std::FILE* f = std::fopen(conf.c_str(), "w");
        if (f != nullptr) {
            std::fprintf(f,
                         "global(workDirectory=\"%s\")\n"
                         "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                         "input(type=\"imuxsock\" Socket=\"/dev/log\" RateLimit.Interval=\"0\")\n"
                         "*.* action(type=\"omfile\" file=\"%s\")\n",
                         dir.c_str(), file.c_str());
            std::fclose(f);
        }
        return std::vector<std::string>{"rsyslogd", "-n", "-f", conf, "-i", dir + "/rsyslogd.pid"};
    });
}

// The queue alone: a reader process that polls and drains it, discarding, until it has every
// record (the writers' loggers send one record each of their own first).
Sample run_bare(const Env& env, const std::string& name, long capacity) {
    const std::string queue = queue_name(env, name);
    mq_attr attr{};
    attr.mq_maxmsg = capacity;
    attr.mq_msgsize = 8192;
    const mqd_t q =
        ::mq_open(queue.c_str(), O_RDONLY | O_NONBLOCK | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
    Sample s;
    if (q == static_cast<mqd_t>(-1)) {
        s.problem = std::string("cannot create the queue: ") + std::strerror(errno);
        return s;
    }
    const long long expected = static_cast<long long>(env.opts.writers) * (env.opts.records + 1);
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::prctl(PR_SET_NAME, "bare-reader");  // for perf report --comm
        std::vector<char> buf(8192);
        long long got = 0;
        while (got < expected) {
            pollfd p{q, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) {
                ::_exit(1);
            }
            while (::mq_receive(q, buf.data(), buf.size(), nullptr) >= 0) {
                ++got;
            }
        }
        ::_exit(0);
    }
    ::mq_close(q);
    int status = -1;
    rusage usage{};
    {
        Writers writers(env.opts, library_writers(queue, env.opts));
        s = measure(
            writers, reader,
            [&] {
                if (status == -1 && ::wait4(reader, &status, WNOHANG, &usage) == 0) {
                    status = -1;
                }
                return status != -1;
            },
            // Its CPU time grows while it receives.
            [&] { return static_cast<long long>(process_cpu_us(reader)); },
            [] { return std::string("the reader did not finish"); });
    }
    // The reader's CPU from its own account: /proc has no process left to read at the end.
    s.daemonUs = cpu_us(usage) / static_cast<double>(env.opts.writers * env.opts.records);
    if (s.problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        s.problem = "the reader missed records";
    }
    ::mq_unlink(queue.c_str());
    return s;
}

struct Path {
    std::string name;
    std::string what;
    std::function<Sample(const Env&, const std::string&)> run;
};

std::vector<Path> all_paths() {
    using M = LogdMode;
    std::vector<Path> paths;
    for (long capacity : {10L, 64L}) {
        const std::string n = std::to_string(capacity);
        paths.push_back({"logd-dir-" + n, "velm-logd --directory-from-settings, queue " + n,
                         [=](const Env& e, const std::string& p) {
                             return run_logd(e, p, M::directory, capacity);
                         }});
        paths.push_back({"logd-output-" + n, "velm-logd --output FILE, queue " + n,
                         [=](const Env& e, const std::string& p) {
                             return run_logd(e, p, M::output, capacity);
                         }});
        paths.push_back({"logd-stdout-" + n, "velm-logd > /dev/null, queue " + n,
                         [=](const Env& e, const std::string& p) {
                             return run_logd(e, p, M::standardOutput, capacity);
                         }});
    }
    paths.push_back({"busybox", "busybox syslogd -n -O FILE -S", run_busybox});
    paths.push_back({"rsyslog", "rsyslogd, rate limit off", run_rsyslog});
    for (long capacity : {10L, 64L}) {
        const std::string n = std::to_string(capacity);
        paths.push_back(
            {"bare-" + n, "bare POSIX queue, " + n + " deep, polling reader",
             [=](const Env& e, const std::string& p) { return run_bare(e, p, capacity); }});
    }
    return paths;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// velm-logd's line lengths, from the library's own formatter and a logger's first record.
void measure_lines(Env& env) {
    struct FirstLine : BaseSink {
        std::size_t* bytes;
        explicit FirstLine(std::size_t* b) : bytes(b) {}
        bool sink(const RuntimeTrace& trace) override {
            if (*bytes == 0) {
                *bytes = BasicFormatter().format(trace).size();
            }
            return true;
        }
    };
    std::shared_ptr<BaseSink> sinks[] = {std::make_shared<FirstLine>(&env.versionLineBytes)};
    Logger logger(std::begin(sinks), std::end(sinks), LOGGER, nullptr);
    env.recordLineBytes = BasicFormatter()
                              .format(RuntimeTrace(TraceLevel::info, RuntimeTrace::TimePoint(),
                                                   LOGGER, message(0, 0), false))
                              .size();
}

void usage(int status) {
    std::fputs(
        "Usage: velm_logd_bench [--writers N] [--records N] [--rounds N] [--full] "
        "[--only PATH,...] [--logd PROGRAM]\n"
        "velm-logd, busybox syslogd, rsyslogd and the bare POSIX queue side by side, in\n"
        "alternating rounds; medians in a closing table. --full: 1,000,000 records a writer,\n"
        "5 rounds. Paths: logd-dir-10 logd-output-10 logd-stdout-10 logd-dir-64 logd-output-64\n"
        "logd-stdout-64 busybox rsyslog bare-10 bare-64. --logd: another velm-logd than this\n"
        "build's. Needs root or user namespaces.\n"
        "Exit status 1 when a path lost, duplicated or reordered a record.\n",
        status == 0 ? stdout : stderr);
    std::exit(status);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto number = [&](long min) {
            if (i + 1 >= argc) {
                usage(2);
            }
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || v < min) {
                usage(2);
            }
            return v;
        };
        if (a == "--writers") {
            o.writers = static_cast<int>(std::min(number(1), 64L));
        } else if (a == "--records") {
            o.records = number(1);
        } else if (a == "--rounds") {
            o.rounds = static_cast<int>(number(1));
        } else if (a == "--full") {
            o.records = 1000000;
            o.rounds = 5;
        } else if (a == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            for (std::size_t pos = 0; pos <= list.size();) {
                const std::size_t comma = std::min(list.find(',', pos), list.size());
                o.only.push_back(list.substr(pos, comma - pos));
                pos = comma + 1;
            }
        } else if (a == "--logd" && i + 1 < argc) {
            o.logd = argv[++i];
        } else if (a == "--help" || a == "-h") {
            usage(0);
        } else {
            usage(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Env env;
    env.opts = parse(argc, argv);
    env.logd = env.opts.logd;
    std::vector<Path> paths;
    for (Path& p : all_paths()) {
        if (env.opts.only.empty() ||
            std::find(env.opts.only.begin(), env.opts.only.end(), p.name) != env.opts.only.end()) {
            paths.push_back(std::move(p));
        }
    }
    if (paths.empty()) {
        usage(2);
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string work = enter_private_namespace();
    env.work = work;
    measure_lines(env);

    std::printf("%d writers x %ld records of %zu bytes, %d rounds, files on tmpfs\n",
                env.opts.writers, env.opts.records, MESSAGE_BYTES, env.opts.rounds);
    std::map<std::string, std::vector<Sample>> results;
    bool broken = false;
    for (env.round = 0; env.round < env.opts.rounds; ++env.round) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            const Path& p = paths[(k + static_cast<std::size_t>(env.round)) % paths.size()];
            Sample s = p.run(env, p.name);
            const double rate =
                s.seconds > 0 ? static_cast<double>(env.opts.writers * env.opts.records) / s.seconds
                              : 0;
            std::printf("round %d %-15s %10.0f records/s  %5.2f + %5.2f us/record%s%s\n",
                        env.round + 1, p.name.c_str(), rate, s.writersUs, s.daemonUs,
                        s.problem.empty() ? "" : "  FAILED: ", s.problem.c_str());
            std::fflush(stdout);
            broken = broken || !s.problem.empty();
            results[p.name].push_back(std::move(s));
        }
    }

    // Medians of the rounds that delivered every record.
    struct Row {
        double rate = 0, writersUs = 0, daemonUs = 0;
        int failed = 0;
    };
    std::map<std::string, Row> rows;
    for (const Path& p : paths) {
        std::vector<double> rate, w, d;
        Row row;
        for (const Sample& s : results[p.name]) {
            if (!s.problem.empty()) {
                ++row.failed;
                continue;
            }
            rate.push_back(static_cast<double>(env.opts.writers * env.opts.records) / s.seconds);
            w.push_back(s.writersUs);
            d.push_back(s.daemonUs);
        }
        row.rate = median(rate);
        row.writersUs = median(w);
        row.daemonUs = median(d);
        rows[p.name] = row;
    }
    const std::string base = rows.count("logd-dir-10") != 0 ? "logd-dir-10" : paths[0].name;
    std::printf("\n| path | records/s | ratio to %s | CPU us per record (writers + daemon) |%s\n",
                base.c_str(), "");
    std::printf("|---|---|---|---|\n");
    for (const Path& p : paths) {
        const Row& r = rows[p.name];
        std::printf(
            "| %s | %.0f | %.2f | %.2f + %.2f |%s\n", p.what.c_str(), r.rate,
            rows[base].rate > 0 ? r.rate / rows[base].rate : 0, r.writersUs, r.daemonUs,
            r.failed > 0 ? (" " + std::to_string(r.failed) + " rounds FAILED").c_str() : "");
    }
    // The goals, as ratios of this run.
    const struct {
        const char* ours;
        const char* theirs;
        double goal;
    } goals[] = {
        {"logd-dir-10", "busybox", 1.2},         {"logd-dir-10", "rsyslog", 3.0},
        {"logd-dir-10", "bare-10", 0.9},         {"logd-dir-64", "bare-64", 0.9},
        {"logd-output-10", "logd-dir-10", 0.95}, {"logd-stdout-10", "logd-dir-10", 0.95},
        {"logd-output-64", "logd-dir-64", 0.95}, {"logd-stdout-64", "logd-dir-64", 0.95},
    };
    std::printf("\n");
    for (const auto& g : goals) {
        if (rows.count(g.ours) == 0 || rows.count(g.theirs) == 0 || rows[g.theirs].rate <= 0) {
            continue;
        }
        const double ratio = rows[g.ours].rate / rows[g.theirs].rate;
        std::printf("%-15s / %-12s %5.2f  (goal >= %.2f: %s)\n", g.ours, g.theirs, ratio, g.goal,
                    ratio >= g.goal ? "met" : "NOT met");
    }
    ::umount2(work.c_str(), MNT_DETACH);
    ::rmdir(work.c_str());
    return broken ? 1 : 0;
}
