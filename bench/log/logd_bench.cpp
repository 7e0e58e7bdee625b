// velm-logd filing records into rotated files, against spdlog's rotating file sink, in one run:
//   DaemonRotatedFiles     4 writer processes send records through the POSIX queue (as the
//                          message-queue sink does: serialise, timed send of 500 ms) to a running
//                          velm-logd that writes rotated files (1 MB a file, 4 kept)
//   QueueOnlyFourWriters   the same writers into a queue that a thread only empties: the
//                          transport's ceiling, without the daemon's parsing and writing
// Both run with the queue's default capacity (10 records, the kernel's fs.mqueue.msg_max) and with
// 64 (velm-logd --capacity), which needs that limit raised (sysctl) or CAP_SYS_RESOURCE: where
// neither is given, the larger queue is skipped with a message. 64 records of 8192 bytes stay
// within a user's default queue memory (RLIMIT_MSGQUEUE, 819200 bytes).
//   SpdlogRotatingFile     one process formats the same lines into spdlog's rotating file sink
//                          (same size and count), flushed at the end of each batch
// Items are records; a batch is 4 x 5000. "lost" counts sends that failed (must stay 0);
// "writers_us" and "daemon_us" are the CPU time (user + system) per record of the writer
// processes and of velm-logd: the rest of the real time per record is spent waiting (a full
// queue of 10 messages, the scheduler).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/model/velm_log_runtime_trace.hpp"
#include "log/utility/velm_log_ipc_message_queue.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace Velmora::Log;

constexpr int WRITERS = 4;
constexpr int PER_WRITER = 5000;
constexpr std::uint64_t FILE_BYTES = 1000000;
constexpr std::uint32_t FILES_KEPT = 4;
const std::string LOGGER = "DARAdedirorereVeva";
const std::string TEXT = "device 00:11:22:33:44:55:66:77";

std::string unique(const char* what) {
    return std::string("velm_logd_bench_") + what + "_" + std::to_string(::getpid());
}

std::string payload(int writer, int i) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return RuntimeTrace(TraceLevel::info, RuntimeTrace::TimePoint(now.time_since_epoch()), LOGGER,
                        fmt::format("value {} {} {}", writer, i, TEXT), false)
        .serialize();
}

double cpu_us(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// Forks the writers, each sending its records as the sink would; returns the failed sends and
// adds the writers' CPU time to `cpu`.
long run_writers(const std::string& queue, double& cpu) {
    pid_t pids[WRITERS];
    for (int w = 0; w < WRITERS; ++w) {
        pids[w] = ::fork();
        if (pids[w] == 0) {
            int failed = 0;
            IpcMsgQueueWrite writer;
            writer.open(queue, std::ios_base::out, true);
            for (int i = 0; i < PER_WRITER; ++i) {
                failed += writer.send(payload(w, i), 500) ? 0 : 1;
            }
            ::_exit(failed > 255 ? 255 : failed);
        }
    }
    long failed = 0;
    for (pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        cpu += cpu_us(usage);
        failed += WIFEXITED(status) ? WEXITSTATUS(status) : PER_WRITER;
    }
    return failed;
}

// velm-logd on a queue of its own, filing by a settings segment of its own.
class Daemon {
  public:
    Daemon(const std::filesystem::path& dir, long capacity)
        : mQueue(std::string("/").append(unique("q"))), mLogger(unique("settings")) {
        IpcSharedMemory<ClearableLogConfiguration> seg(assemble_shm_individual_config_name(mLogger),
                                                       std::ios_base::out,
                                                       static_cast<IpcPermMode>(0600));
        ClearableLogConfiguration c;
        c.set_log_directory(dir.string());
        c.set_log_rotation_file_num(FILES_KEPT);
        c.set_log_rotation_file_bytes(FILE_BYTES);
        c.refresh_spec_version();
        seg.get_data() = c;

        int err[2];
        if (::pipe(err) != 0) {
            throw std::runtime_error("pipe failed");
        }
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(err[1], STDERR_FILENO);
            const std::string records = std::to_string(capacity);
            ::execl(VELM_LOGD_PATH, VELM_LOGD_PATH, "--queue", mQueue.c_str(), "--capacity",
                    records.c_str(), "--directory-from-settings", "--settings-logger",
                    mLogger.c_str(), "--unlink-on-exit", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(err[1]);
        // Ready once it says it receives.
        std::string said;
        char buf[256];
        ssize_t n;
        while (said.find("receiving on") == std::string::npos &&
               (n = ::read(err[0], buf, sizeof buf)) > 0) {
            said.append(buf, static_cast<std::size_t>(n));
        }
        mErr = err[0];
        if (said.find("receiving on") == std::string::npos) {
            throw std::runtime_error("velm-logd did not start: " + said);
        }
        mCurrent = dir / "velm-logd.log";
    }
    ~Daemon() {
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
        ::close(mErr);
        ::shm_unlink(assemble_shm_individual_config_name(mLogger).c_str());
    }
    const std::string& queue() const { return mQueue; }

    // The daemon's CPU time so far (user + system), from /proc.
    double cpu_us() const {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(mPid) + "/stat").c_str(), "r");
        if (f == nullptr) {
            return 0;
        }
        char text[1024] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
        const char* p = std::strrchr(text, ')');
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        if (n == 0 || p == nullptr ||
            std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) != 2) {
            return 0;
        }
        return static_cast<double>(utime + stime) * 1e6 /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // Sends a marker after everything else and waits until the current file ends with it: all
    // records sent before are in the files then.
    void wait_written(int batch) {
        const std::string marker = "end of batch " + std::to_string(batch);
        IpcMsgQueueWrite writer;
        writer.open(mQueue, std::ios_base::out, true);
        writer.send(RuntimeTrace(TraceLevel::info, RuntimeTrace::TimePoint(), LOGGER, marker, false)
                        .serialize(),
                    500);
        const std::string tail = marker + "\n";
        while (!ends_with_(tail)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

  private:
    bool ends_with_(const std::string& tail) const {
        const int fd = ::open(mCurrent.c_str(), O_RDONLY);
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        std::string end(tail.size(), '\0');
        const bool ok =
            ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(tail.size()) &&
            ::pread(fd, end.data(), end.size(), st.st_size - static_cast<off_t>(end.size())) ==
                static_cast<ssize_t>(end.size());
        ::close(fd);
        return ok && end == tail;
    }

    std::string mQueue;
    std::string mLogger;
    std::filesystem::path mCurrent;
    pid_t mPid = -1;
    int mErr = -1;
};

// A queue of `capacity` records is allowed here: the kernel's limit or the capability admits it.
bool queue_allowed(long capacity, benchmark::State& state) {
    const std::string name = std::string("/").append(unique("probe"));
    mq_attr attr{};
    attr.mq_maxmsg = capacity;
    attr.mq_msgsize = 8192;
    const mqd_t q = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) {
        state.SkipWithError(("a queue of " + std::to_string(capacity) +
                             " records needs fs.mqueue.msg_max raised or CAP_SYS_RESOURCE, and "
                             "room in RLIMIT_MSGQUEUE")
                                .c_str());
        return false;
    }
    ::mq_close(q);
    ::mq_unlink(name.c_str());
    return true;
}

void DaemonRotatedFiles(benchmark::State& state) {
    if (!queue_allowed(state.range(0), state)) {
        return;
    }
    velm_test::TempDir dir;
    Daemon daemon(dir.path(), state.range(0));
    long lost = 0;
    int batch = 0;
    double writersCpu = 0;
    const double daemonCpuBefore = daemon.cpu_us();
    for (auto _ : state) {
        lost += run_writers(daemon.queue(), writersCpu);
        daemon.wait_written(++batch);
    }
    const double records = static_cast<double>(state.iterations() * WRITERS * PER_WRITER);
    state.SetItemsProcessed(state.iterations() * WRITERS * PER_WRITER);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["writers_us"] = writersCpu / records;
    state.counters["daemon_us"] = (daemon.cpu_us() - daemonCpuBefore) / records;
}

void QueueOnlyFourWriters(benchmark::State& state) {
    if (!queue_allowed(state.range(0), state)) {
        return;
    }
    const std::string name = std::string("/").append(unique("bare"));
    mq_attr attr{};
    attr.mq_maxmsg = state.range(0);
    attr.mq_msgsize = 8192;
    const mqd_t reader = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (reader == static_cast<mqd_t>(-1)) {
        state.SkipWithError("cannot create the queue");
        return;
    }
    std::thread drain([reader] {
        std::string buf(8192, '\0');
        while (true) {
            const ssize_t n = ::mq_receive(reader, buf.data(), buf.size(), nullptr);
            if ((n == 4 && buf.compare(0, 4, "STOP") == 0) || (n < 0 && errno != EINTR)) {
                break;
            }
        }
    });
    long lost = 0;
    double writersCpu = 0;
    for (auto _ : state) {
        lost += run_writers(name, writersCpu);
    }
    ::mq_send(reader, "STOP", 4, 0);
    drain.join();
    ::mq_close(reader);
    ::mq_unlink(name.c_str());
    state.SetItemsProcessed(state.iterations() * WRITERS * PER_WRITER);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["writers_us"] =
        writersCpu / static_cast<double>(state.iterations() * WRITERS * PER_WRITER);
}

void SpdlogRotatingFile(benchmark::State& state) {
    velm_test::TempDir dir;
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (dir.path() / "spdlog.log").string(), FILE_BYTES, FILES_KEPT);
    spdlog::logger logger(LOGGER, sink);
    // Date, UTC time with nanoseconds, name, level, message: the daemon's line.
    logger.set_pattern("[%Y-%m-%d %H:%M:%S.%F][%n][%l] %v", spdlog::pattern_time_type::utc);
    logger.set_level(spdlog::level::debug);
    logger.flush_on(spdlog::level::off);
    for (auto _ : state) {
        for (int w = 0; w < WRITERS; ++w) {
            for (int i = 0; i < PER_WRITER; ++i) {
                logger.info("value {} {} {}", w, i, TEXT);
            }
        }
        logger.flush();
    }
    state.SetItemsProcessed(state.iterations() * WRITERS * PER_WRITER);
}

}  // namespace

BENCHMARK(DaemonRotatedFiles)
    ->ArgName("capacity")
    ->Arg(10)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QueueOnlyFourWriters)
    ->ArgName("capacity")
    ->Arg(10)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SpdlogRotatingFile)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
