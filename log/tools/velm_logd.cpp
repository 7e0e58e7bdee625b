// velm-logd: a stand-in for the device's system log daemon. Creates the log queue, receives the
// serialised records and writes each as a console line to standard output or a file.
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

#include "log/config/velm_log_message_queue_config.hpp"
#include "log/format/velm_log_basic_formatter.hpp"
#include "log/model/velm_log_runtime_trace.hpp"
#include "velm_tool_group.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: velm-logd [--queue NAME] [--capacity N] [--message-size BYTES] [--mode OCTAL]\n"
    "                 [--group NAME|GID] [--output FILE] [--unlink-on-exit]\n"
    "Creates the log queue (default /velm_log_mq, 10 messages of 8192 bytes, mode 0660),\n"
    "receives log records and writes each as one console line to standard output or FILE.\n"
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
        } else {
            usage_error("unknown argument '" + arg + "'");
        }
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

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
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

    const mqd_t queue = open_queue(opts);
    if (queue == static_cast<mqd_t>(-1)) {
        std::fprintf(stderr, "velm-logd: cannot create queue %s: %s\n", opts.queue.c_str(),
                     std::strerror(errno));
        return 1;
    }
    mq_attr attr{};
    ::mq_getattr(queue, &attr);
    std::vector<char> buffer(static_cast<std::size_t>(attr.mq_msgsize));
    std::fprintf(stderr, "velm-logd: receiving on %s (%ld messages of %ld bytes)\n",
                 opts.queue.c_str(), static_cast<long>(attr.mq_maxmsg),
                 static_cast<long>(attr.mq_msgsize));
    std::fflush(stderr);

    const Velmora::Log::BasicFormatter formatter;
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
        while (true) {
            const ssize_t n = ::mq_receive(queue, buffer.data(), buffer.size(), nullptr);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    std::fprintf(stderr, "velm-logd: receive failed: %s\n", std::strerror(errno));
                    status = 1;
                    running = false;
                }
                break;
            }
            const std::string payload(buffer.data(), static_cast<std::size_t>(n));
            try {
                const auto trace = Velmora::Log::RuntimeTrace::deserialize(payload);
                if (!write_all(output.get(), formatter.format(trace))) {
                    std::fprintf(stderr, "velm-logd: cannot write output: %s\n",
                                 std::strerror(errno));
                    status = 1;
                    running = false;
                    break;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr,
                             "velm-logd: skipped a record that does not parse (%zd bytes): %s\n", n,
                             e.what());
            }
        }
    }

    ::mq_close(queue);
    if (opts.unlinkOnExit && ::mq_unlink(opts.queue.c_str()) != 0) {
        std::fprintf(stderr, "velm-logd: cannot remove queue %s: %s\n", opts.queue.c_str(),
                     std::strerror(errno));
        status = 1;
    }
    return status;
}
