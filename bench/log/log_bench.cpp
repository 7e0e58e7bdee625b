// The logging library against spdlog and a bare-queue baseline, in one binary and one run:
//   Rejected*  a debug call with the threshold at err (nothing formatted or sent)
//   Console*   an accepted record to standard output, which is sent to /dev/null meanwhile
//   Queue*     an accepted record into a POSIX message queue that a reader thread drains
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "log/sinks/velm_log_console_sink.hpp"
#include "log/sinks/velm_log_message_queue_sink.hpp"
#include "log/velm_log_logger.hpp"

namespace {

using namespace Velmora::Log;

const std::string TEXT = "device 00:11:22:33:44:55:66:77";

std::string bench_name(const char* what) {
    return std::string("velm_log_bench_") + what + "_" + std::to_string(::getpid());
}

// A logger whose own settings segment holds `level`; the segment is removed with it.
struct BenchLogger {
    BenchLogger(const char* what, std::initializer_list<std::shared_ptr<BaseSink>> sinks,
                TraceLevel level, bool useSegment = true)
        : name(bench_name(what)) {
        if (useSegment) {
            IpcSharedMemory<ClearableLogConfiguration> seg(
                assemble_shm_individual_config_name(name), std::ios_base::out,
                static_cast<IpcPermMode>(0600));
            seg.get_data() = ClearableLogConfiguration{};
            seg.get_data().set_trace_level(level);
        }
        logger = std::make_unique<Logger>(sinks, name, nullptr);
        if (!useSegment) {
            logger->set_trace_level(level);  // decided by the local default, the longest path
        }
    }
    ~BenchLogger() {
        logger.reset();
        ::shm_unlink(assemble_shm_individual_config_name(name).c_str());
    }
    std::string name;
    std::unique_ptr<Logger> logger;
};

// Points standard output at /dev/null for the life of the object.
class StdoutToNull {
  public:
    StdoutToNull() {
        std::cout.flush();
        std::fflush(stdout);
        mSaved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~StdoutToNull() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(mSaved, STDOUT_FILENO);
        ::close(mSaved);
    }

  private:
    int mSaved;
};

void RejectedVelmIndividualSegment(benchmark::State& state) {
    StdoutToNull quiet;  // the logger's start-up record
    BenchLogger b("rej_seg", {std::make_shared<ConsoleSink>()}, TraceLevel::err);
    int i = 0;
    for (auto _ : state) {
        b.logger->debug("value {} {}", ++i, TEXT);
    }
}

void RejectedVelmLocalDefault(benchmark::State& state) {
    StdoutToNull quiet;
    BenchLogger b("rej_local", {std::make_shared<ConsoleSink>()}, TraceLevel::err, false);
    int i = 0;
    for (auto _ : state) {
        b.logger->debug("value {} {}", ++i, TEXT);
    }
}

void RejectedSpdlog(benchmark::State& state) {
    auto logger = std::make_shared<spdlog::logger>(
        "rejected", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    logger->set_level(spdlog::level::err);
    int i = 0;
    for (auto _ : state) {
        logger->debug("value {} {}", ++i, TEXT);
    }
}

void ConsoleVelm(benchmark::State& state) {
    StdoutToNull quiet;
    BenchLogger b("console", {std::make_shared<ConsoleSink>()}, TraceLevel::debug);
    int i = 0;
    for (auto _ : state) {
        b.logger->info("value {} {}", ++i, TEXT);
    }
}

void ConsoleSpdlog(benchmark::State& state) {
    StdoutToNull quiet;
    auto logger = std::make_shared<spdlog::logger>(
        "console", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    // Date, UTC time with nanoseconds, name, level, message: the same fields as ours.
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%F][%n][%l] %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::off);
    int i = 0;
    for (auto _ : state) {
        logger->info("value {} {}", ++i, TEXT);
    }
}

// A queue with a reader thread that drains it until it receives the stop message.
class DrainedQueue {
  public:
    // Appended rather than "/" + name: GCC 12 warns falsely (-Wrestrict) on that at -O3.
    DrainedQueue() : mName(std::string("/").append(bench_name("mq"))) {
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = 8192;
        mReader = ::mq_open(mName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
        if (mReader == static_cast<mqd_t>(-1)) {
            throw std::runtime_error("cannot create " + mName);
        }
        mThread = std::thread([this] {
            std::string buf(8192, '\0');
            while (true) {
                const ssize_t n = ::mq_receive(mReader, buf.data(), buf.size(), nullptr);
                if (n == 4 && buf.compare(0, 4, "STOP") == 0) {
                    break;
                }
                if (n < 0 && errno != EINTR) {
                    break;
                }
            }
        });
    }
    ~DrainedQueue() {
        ::mq_send(mReader, "STOP", 4, 0);
        mThread.join();
        ::mq_close(mReader);
        ::mq_unlink(mName.c_str());
    }
    const std::string& name() const { return mName; }

  private:
    std::string mName;
    mqd_t mReader;
    std::thread mThread;
};

void QueueVelm(benchmark::State& state) {
    DrainedQueue queue;
    BenchLogger b("queue", {std::make_shared<MessageQueueSink>(queue.name(), 500)},
                  TraceLevel::debug);
    int i = 0;
    for (auto _ : state) {
        b.logger->info("value {} {}", ++i, TEXT);
    }
}

// The floor: format, read the clock, build and serialise the same record, one timed send.
void QueueBareSend(benchmark::State& state) {
    DrainedQueue queue;
    const std::string name = bench_name("queue_bare");
    const mqd_t writer = ::mq_open(queue.name().c_str(), O_WRONLY);
    int i = 0;
    for (auto _ : state) {
        std::string message = fmt::format("value {} {}", ++i, TEXT);
        const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
        RuntimeTrace trace(TraceLevel::info, RuntimeTrace::TimePoint(now.time_since_epoch()), name,
                           std::move(message), false);
        const std::string payload = trace.serialize();
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 500000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        benchmark::DoNotOptimize(
            ::mq_timedsend(writer, payload.data(), payload.size(), 0, &deadline));
    }
    ::mq_close(writer);
}

}  // namespace

BENCHMARK(RejectedVelmIndividualSegment);
BENCHMARK(RejectedVelmLocalDefault);
BENCHMARK(RejectedSpdlog);
BENCHMARK(ConsoleVelm);
BENCHMARK(ConsoleSpdlog);
BENCHMARK(QueueVelm);
BENCHMARK(QueueBareSend);

BENCHMARK_MAIN();
