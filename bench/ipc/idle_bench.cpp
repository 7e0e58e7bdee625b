// idle: what the library costs while nobody uses it. The shape of the example service (one
// synchronous, one asynchronous and seven publish listeners on ipc://, and the in-process bus)
// stands idle for a fixed time, first as libnorv_ipc_svc_shared, then as raw NNG sockets of the
// same shape (a thread waiting in a receive on the synchronous socket, a context receive posted on
// the asynchronous one), in the same run. Measured over each idle time: the process's CPU time
// and context switches (getrusage, all threads), and the connections the process made
// (connect(2) calls, counted by the wrapper below). Printed at the end: ours minus raw, per
// second.
//
// NORV_IPC_IDLE_SECONDS sets the idle time (60 unless set; a few seconds for a quick try).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nng/nng.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/reqrep0/rep.h>

#include "velm_ipc_svc.h"

namespace {

std::atomic<unsigned long> gConnects{0};

}  // namespace

// Every connect(2) of the process, the library's and NNG's included, comes through here (the
// executable's definition comes first in the dynamic linker's search), counted, then made.
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    gConnects.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_connect, fd, addr, len));
}

namespace {

double idle_seconds() {
    const char* text = std::getenv("NORV_IPC_IDLE_SECONDS");
    const double value = text != nullptr ? std::atof(text) : 0.0;
    return value > 0.0 ? value : 60.0;
}

struct Usage {
    double cpu_s = 0;
    long switches = 0;
    unsigned long connects = 0;
};

Usage usage_now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    u.connects = gConnects.load();
    return u;
}

class Dir {
  public:
    Dir() {
        char tmpl[] = "/tmp/norv-idle-XXXXXX";
        mPath = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    std::string url(const std::string& name) const { return "ipc://" + mPath + "/" + name; }

  private:
    std::string mPath;
};

// The idle time, measured; the state must be set up before and taken down after.
Usage measure_idle(benchmark::State& state) {
    const auto idle = std::chrono::duration<double>(idle_seconds());
    Usage used;
    for (auto _ : state) {
        const Usage before = usage_now();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(idle);
        const Usage after = usage_now();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        used.cpu_s = after.cpu_s - before.cpu_s;
        used.switches = after.switches - before.switches;
        used.connects = after.connects - before.connects;
    }
    const double seconds = idle.count();
    state.counters["cpu_pct"] = 100.0 * used.cpu_s / seconds;
    state.counters["switches_per_s"] = static_cast<double>(used.switches) / seconds;
    state.counters["connects"] = static_cast<double>(used.connects);
    return used;
}

Usage gOurs;
Usage gRaw;

void BM_idle_norv(benchmark::State& state) {
    Dir dir;
    NorvIpcSvc_Urls urls{};
    std::strcpy(urls.NORV_IPC_SVC_SYNC_URL, dir.url("sync").c_str());
    std::strcpy(urls.NORV_IPC_SVC_ASYNC_URL, dir.url("async").c_str());
    for (int i = 0; i < NORV_IPC_SVC_MAX_PUB_URLS; ++i) {
        std::strcpy(urls.NORV_IPC_SVC_PUB_URL[i], dir.url("pub" + std::to_string(i)).c_str());
    }
    std::strcpy(urls.NORV_IPC_SVC_INPROC_PUB_URL, "inproc://norv-idle-bench-bus");
    NorvIpcSvc_ConfigUrls(&urls, NORV_IPC_SVC_MAX_PUB_URLS);
    if (NorvIpcSvc_Start(false, 1) != NORV_STATUS_OK) {
        state.SkipWithError("NorvIpcSvc_Start failed");
        return;
    }
    gOurs = measure_idle(state);
    NorvIpcSvc_Stop();
}

void BM_idle_raw(benchmark::State& state) {
    Dir dir;
    nng_socket sync_sock;
    nng_socket async_sock;
    nng_socket bus;
    std::vector<nng_socket> pubs(NORV_IPC_SVC_MAX_PUB_URLS);
    nng_rep0_open(&sync_sock);
    nng_rep0_open(&async_sock);
    nng_pub0_open(&bus);
    bool ok = nng_listen(sync_sock, dir.url("sync").c_str(), nullptr, 0) == 0 &&
              nng_listen(async_sock, dir.url("async").c_str(), nullptr, 0) == 0 &&
              nng_listen(bus, "inproc://norv-idle-bench-raw-bus", nullptr, 0) == 0;
    for (int i = 0; i < NORV_IPC_SVC_MAX_PUB_URLS; ++i) {
        nng_pub0_open(&pubs[i]);
        ok = ok && nng_listen(pubs[i], dir.url("pub" + std::to_string(i)).c_str(), nullptr, 0) == 0;
    }
    // The synchronous loop waits in a receive; the asynchronous worker has one posted.
    std::thread sync_loop([&] {
        nng_msg* msg = nullptr;
        if (nng_recvmsg(sync_sock, &msg, 0) == 0) {
            nng_msg_free(msg);
        }
    });
    nng_ctx ctx;
    nng_aio* aio = nullptr;
    nng_ctx_open(&ctx, async_sock);
    nng_aio_alloc(&aio, nullptr, nullptr);
    nng_ctx_recv(ctx, aio);
    if (ok) {
        gRaw = measure_idle(state);
    } else {
        state.SkipWithError("raw listen failed");
    }
    nng_aio_stop(aio);
    nng_aio_free(aio);
    nng_ctx_close(ctx);
    nng_close(sync_sock);
    sync_loop.join();
    nng_close(async_sock);
    nng_close(bus);
    for (nng_socket s : pubs) {
        nng_close(s);
    }
}

BENCHMARK(BM_idle_norv)
    ->Name("idle/norv")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_idle_raw)->Name("idle/raw")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double seconds = idle_seconds();
    std::printf(
        "\nidle %.0f s, 9 ipc:// listeners and the bus: connections made to itself %lu; CPU above "
        "raw NNG %.4f %% of a core (ours %.4f %%, raw %.4f %%); context switches above raw NNG "
        "%.2f /s (ours %.2f /s, raw %.2f /s)\n",
        seconds, gOurs.connects, 100.0 * (gOurs.cpu_s - gRaw.cpu_s) / seconds,
        100.0 * gOurs.cpu_s / seconds, 100.0 * gRaw.cpu_s / seconds,
        static_cast<double>(gOurs.switches - gRaw.switches) / seconds,
        static_cast<double>(gOurs.switches) / seconds,
        static_cast<double>(gRaw.switches) / seconds);
    return 0;
}
