// libnorv_ipc_svc_shared against raw NNG doing the same work, in one binary and one run:
//   sync_roundtrip    one client, request/reply over ipc:// on the synchronous socket, against a
//                     raw rep0 loop that answers the same 8-byte-header records;
//                     norv_restricted: the same command under an access rule that admits the
//                     client, against norv (the cost of the rule check and the credentials)
//   async_4x4         4 clients at once against 4 asynchronous workers, against a raw rep0
//                     server with 4 contexts: raw answers in NNG's completion callbacks (NNG's
//                     fastest form, which the library must not use: a slow handler there holds
//                     up NNG's shared threads), raw_threads on a thread per context that waits
//                     for each receive and send, as the library's workers do
//   publish           events through NorvIpcSvc_PublishEvent with one subscriber, against raw
//                     pub0 sends of the same records (norv_socket_only: without the copy that
//                     NorvIpcSvc_PublishEvent also puts on the in-process bus)
//   client_call       NorvIpcClient_Call round trips against the library's synchronous socket,
//                     against a raw req0 socket calling the same service
//   client_16         16 threads calling at once through one NorvIpcClient, against 16 raw req0
//                     contexts of one socket, both against the library's asynchronous socket
//                     with 16 workers
//   subscribe         events/s received through NorvIpcClient_Subscribe, against a raw sub0
//                     receive loop (nng_recvmsg, a fresh aio per event as the library's; and
//                     raw_sub0_kept_aio: on one aio for the whole loop), from the same raw pub0
//                     publisher in batches the subscriber acknowledges (so that nothing is dropped)
// The library's logger ("IPC") is held at level err through the global log settings segment
// for the measured part (saved and restored); sync_roundtrip/norv_debug repeats figure 1 at the
// default level, debug, with the console lines sent to /dev/null.
// Each figure also gives cpu_us, the CPU time of the whole process per item.
// At the end the medians are printed with the ratios ours / raw of rate and of CPU per item.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_peer.hpp"
#include "velm_ipc_client.h"
#include "velm_ipc_svc.h"
#include "velm_test/event_count.hpp"

namespace {

using namespace Velmora::Log;

constexpr std::size_t kPayload = 64;
constexpr int kWorkers = 4;
constexpr NorvIpc_Command kEcho = NORV_IPC_SVC_TEST_CMD;

// The global log settings segment for the whole run: made here if the machine has none, and then
// removed at the end. Not before: the library's logger maps the segment once, and would go on
// reading an unlinked one while a later run set the level in a new segment of the same name.
class GlobalSegment {
  public:
    GlobalSegment() {
        const std::string name = assemble_shm_global_config_name();
        struct stat st {};
        mExisted = ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
        mSeg = std::make_unique<IpcSharedMemory<ClearableLogConfiguration>>(
            name, std::ios_base::in | std::ios_base::out, static_cast<IpcPermMode>(0660));
    }
    ~GlobalSegment() {
        mSeg.reset();
        if (!mExisted) {
            ::shm_unlink(assemble_shm_global_config_name().c_str());
        }
    }
    ClearableLogConfiguration& data() { return mSeg->get_data(); }
    // For a run that ends without unwinding: what the destructor would do to the machine.
    void abandon() const {
        if (!mExisted) {
            ::shm_unlink(assemble_shm_global_config_name().c_str());
        }
    }

  private:
    bool mExisted = false;
    std::unique_ptr<IpcSharedMemory<ClearableLogConfiguration>> mSeg;
};

GlobalSegment& global_segment() {
    static GlobalSegment segment;
    return segment;
}

// Holds the global log settings at one trace level, restoring the previous record afterwards.
class GlobalLevel {
  public:
    explicit GlobalLevel(TraceLevel level) : mOuter(sInnermost.load()) {
        ClearableLogConfiguration& record = global_segment().data();
        std::memcpy(static_cast<void*>(&mSaved), &record, sizeof(mSaved));
        record.refresh_spec_version();
        record.set_trace_level(level);
        sInnermost = this;
    }
    ~GlobalLevel() {
        restore();
        sInnermost = mOuter;
    }
    // For a run that ends without unwinding: puts back the record every live holder saved.
    static void abandon() {
        for (const GlobalLevel* l = sInnermost.load(); l != nullptr; l = l->mOuter) {
            l->restore();
        }
    }

  private:
    void restore() const {
        std::memcpy(static_cast<void*>(&global_segment().data()), &mSaved, sizeof(mSaved));
    }

    // Holders nest on the thread that sets a run up; any thread may give the run up.
    static inline std::atomic<const GlobalLevel*> sInnermost{nullptr};
    const GlobalLevel* mOuter;
    ClearableLogConfiguration mSaved;
};

// Standard output goes to /dev/null while this lives (the console sink's lines at debug level).
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        mSaved = ::dup(STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(mSaved, STDOUT_FILENO);
        ::close(mSaved);
    }

  private:
    int mSaved;
};

std::string temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norv_ipc_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}
const std::string& bench_dir() {
    static const std::string dir = temp_dir();
    return dir;
}
std::string url(const char* name) {
    return "ipc://" + bench_dir() + "/" + name;
}

// A repetition that cannot be measured ends the whole run, with the reason on standard error.
// It is not skipped: Debian 12's Google Benchmark (1.7.1) crashes in its statistics over the
// repetitions when one of them was skipped, losing the reason and every figure with it.
[[noreturn]] void give_up(const std::string& what, const char* why) {
    std::fprintf(stderr, "norv_ipc_bench: %s: %s; run abandoned\n", what.c_str(), why);
    GlobalLevel::abandon();
    global_segment().abandon();
    std::error_code ignored;
    std::filesystem::remove_all(bench_dir(), ignored);
    std::_Exit(EXIT_FAILURE);
}

std::vector<std::uint8_t> request_record() {
    std::vector<std::uint8_t> r(NORV_IPC_HEADER_SIZE + kPayload, 0x5A);
    r[0] = kEcho;
    r[1] = r[2] = r[3] = 0;
    const std::uint32_t len = kPayload;
    std::memcpy(r.data() + 4, &len, 4);
    return r;
}

// The same answer the library's echo service gives: a fresh record with the request's payload.
NorvIpc_IpcMessage* echo_reply(const void* request, std::size_t size) {
    if (size < NORV_IPC_HEADER_SIZE) {
        return nullptr;
    }
    std::uint32_t len = 0;
    std::memcpy(&len, static_cast<const std::uint8_t*>(request) + 4, 4);
    if (size != NORV_IPC_HEADER_SIZE + std::uint64_t{len}) {
        return nullptr;
    }
    auto* reply = static_cast<NorvIpc_IpcMessage*>(nng_alloc(size));
    std::memcpy(reply, request, size);
    reply->status = 0;
    return reply;
}

// The CPU time of the whole process (every thread: the clients', NNG's, the library's) per item
// over one measured loop, reported as the counter cpu_us beside the rate. On a hub's small core
// what a request costs in CPU matters as much as the rate, and it depends less on where the
// scheduler happened to put the threads. Taken from the loop's start on thread 0 to its end.
class ProcessCpu {
  public:
    ProcessCpu() : mBegin(now()) {}
    // Sets the items processed (per_iteration on every thread's iterations) and the counter.
    void finish(benchmark::State& state, std::int64_t per_iteration) const {
        state.SetItemsProcessed(state.iterations() * per_iteration);
        const double items = static_cast<double>(state.iterations() * per_iteration) *
                             static_cast<double>(state.threads());
        if (state.thread_index() == 0 && items > 0) {
            state.counters["cpu_us"] = 1e6 * (now() - mBegin) / items;  // threads' counters add up
        }
    }

  private:
    static double now() {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
    double mBegin;
};

// --- the library's side --------------------------------------------------------------------

norv_statusCode_t echo_handler(NorvIpc_Command, uint32_t len, const uint8_t* in, uint32_t* ret_len,
                               uint8_t** ret_buf) {
    if (len != 0) {
        *ret_buf = static_cast<uint8_t*>(std::malloc(len));
        std::memcpy(*ret_buf, in, len);
        *ret_len = len;
    }
    return NORV_STATUS_OK;
}
norv_statusCode_t start_feature() {
    return NorvIpcSvc_RegisterCommandHandler(kEcho, echo_handler);
}
void stop_feature() {}

NorvIpcSvc_Urls gUrls;

void start_service(std::uint8_t workers = kWorkers) {
    gUrls = NorvIpcSvc_Urls{};
    std::strcpy(gUrls.NORV_IPC_SVC_SYNC_URL, url("norv_sync").c_str());
    std::strcpy(gUrls.NORV_IPC_SVC_ASYNC_URL, url("norv_async").c_str());
    std::strcpy(gUrls.NORV_IPC_SVC_PUB_URL[0], url("norv_pub").c_str());
    std::strcpy(gUrls.NORV_IPC_SVC_INPROC_PUB_URL, "inproc://norv_ipc_bench_bus");
    NorvIpcSvc_ConfigUrls(&gUrls, 1);
    NorvIpcSvc_RegisterFeature(start_feature, stop_feature);
    if (NorvIpcSvc_Start(false, workers) != NORV_STATUS_OK) {
        std::fprintf(stderr, "ipc_bench: service did not start\n");
        std::abort();
    }
}

// --- raw NNG baselines ---------------------------------------------------------------------

// rep0 on one thread: receive, check, answer a fresh record.
class RawSyncServer {
  public:
    explicit RawSyncServer(const std::string& address) {
        nng_rep0_open(&mSock);
        nng_listen(mSock, address.c_str(), nullptr, 0);
        mThread = std::thread([this] {
            for (;;) {
                void* buf = nullptr;
                std::size_t size = 0;
                if (nng_recv(mSock, &buf, &size, NNG_FLAG_ALLOC) != 0) {
                    return;
                }
                NorvIpc_IpcMessage* reply = echo_reply(buf, size);
                nng_free(buf, size);
                if (reply != nullptr && nng_send(mSock, reply, size, NNG_FLAG_ALLOC) != 0) {
                    nng_free(reply, size);
                }
            }
        });
    }
    ~RawSyncServer() {
        nng_close(mSock);
        mThread.join();
    }

  private:
    nng_socket mSock;
    std::thread mThread;
};

// rep0 with one context and aio per worker, each driven by its callback.
class RawAsyncServer {
  public:
    explicit RawAsyncServer(const std::string& address) {
        nng_rep0_open(&mSock);
        nng_listen(mSock, address.c_str(), nullptr, 0);
        for (auto& w : mWork) {
            w.sock = mSock;
            nng_aio_alloc(&w.aio, &Work::callback, &w);
            nng_ctx_open(&w.ctx, mSock);
            nng_ctx_recv(w.ctx, w.aio);
        }
    }
    ~RawAsyncServer() {
        for (auto& w : mWork) {
            w.stopping = true;
            nng_aio_stop(w.aio);
            if (nng_msg* m = nng_aio_get_msg(w.aio)) {
                nng_msg_free(m);
            }
            nng_ctx_close(w.ctx);
            nng_aio_free(w.aio);
        }
        nng_close(mSock);
    }

  private:
    struct Work {
        nng_socket sock;
        nng_aio* aio = nullptr;
        nng_ctx ctx;
        bool sending = false;
        std::atomic<bool> stopping{false};
        static void callback(void* arg) {
            auto* w = static_cast<Work*>(arg);
            if (w->stopping || nng_aio_result(w->aio) != 0) {
                if (w->sending) {
                    if (nng_msg* m = nng_aio_get_msg(w->aio)) {
                        nng_aio_set_msg(w->aio, nullptr);
                        nng_msg_free(m);
                    }
                }
                if (w->stopping) {
                    return;
                }
            } else if (!w->sending) {
                nng_msg* request = nng_aio_get_msg(w->aio);
                nng_aio_set_msg(w->aio, nullptr);
                const std::size_t size = nng_msg_len(request);
                NorvIpc_IpcMessage* record = echo_reply(nng_msg_body(request), size);
                nng_msg_free(request);
                if (record != nullptr) {
                    nng_msg* reply = nullptr;
                    nng_msg_alloc(&reply, 0);
                    nng_msg_append(reply, record, size);
                    nng_free(record, size);
                    nng_aio_set_msg(w->aio, reply);
                    w->sending = true;
                    nng_ctx_send(w->ctx, w->aio);
                    return;
                }
            }
            w->sending = false;
            nng_ctx_recv(w->ctx, w->aio);
        }
    };
    nng_socket mSock;
    Work mWork[kWorkers];
};

// rep0 with one context, aio and thread per worker: receive, wait, answer, wait.
class RawThreadedServer {
  public:
    explicit RawThreadedServer(const std::string& address) {
        nng_rep0_open(&mSock);
        nng_listen(mSock, address.c_str(), nullptr, 0);
        for (auto& t : mThreads) {
            t = std::thread([this] { serve(); });
        }
    }
    ~RawThreadedServer() {
        nng_close(mSock);  // ends every context's wait with NNG_ECLOSED
        for (auto& t : mThreads) {
            t.join();
        }
    }

  private:
    void serve() {
        nng_ctx ctx;
        nng_aio* aio = nullptr;
        if (nng_ctx_open(&ctx, mSock) != 0 || nng_aio_alloc(&aio, nullptr, nullptr) != 0) {
            return;
        }
        for (;;) {
            nng_ctx_recv(ctx, aio);
            nng_aio_wait(aio);
            if (nng_aio_result(aio) != 0) {
                break;
            }
            nng_msg* request = nng_aio_get_msg(aio);
            const std::size_t size = nng_msg_len(request);
            NorvIpc_IpcMessage* record = echo_reply(nng_msg_body(request), size);
            nng_msg_free(request);
            nng_msg* reply = nullptr;
            if (record == nullptr || nng_msg_alloc(&reply, 0) != 0) {
                nng_free(record, size);
                continue;
            }
            nng_msg_append(reply, record, size);
            nng_free(record, size);
            nng_aio_set_msg(aio, reply);
            nng_ctx_send(ctx, aio);
            nng_aio_wait(aio);
            if (nng_aio_result(aio) != 0) {
                nng_msg_free(reply);
            }
        }
        nng_aio_free(aio);
        nng_ctx_close(ctx);
    }

    nng_socket mSock;
    std::thread mThreads[kWorkers];
};

// --- clients -------------------------------------------------------------------------------

struct Client {
    explicit Client(const std::string& address) {
        nng_req0_open(&sock);
        nng_socket_set_ms(sock, NNG_OPT_RECVTIMEO, 10000);
        nng_dial(sock, address.c_str(), nullptr, NNG_FLAG_NONBLOCK);
    }
    ~Client() { nng_close(sock); }
    bool round_trip(const std::vector<std::uint8_t>& request) {
        if (nng_send(sock, const_cast<std::uint8_t*>(request.data()), request.size(), 0) != 0) {
            return false;
        }
        void* buf = nullptr;
        std::size_t size = 0;
        if (nng_recv(sock, &buf, &size, NNG_FLAG_ALLOC) != 0) {
            return false;
        }
        const bool ok = size == request.size() && static_cast<std::uint8_t*>(buf)[1] == 0;
        nng_free(buf, size);
        return ok;
    }
    nng_socket sock;
};

void run_round_trips(benchmark::State& state, const std::string& address) {
    Client client(address);
    const auto request = request_record();
    // The first round trip waits for the connection, outside the measured loop: a client that
    // dialled before its server listened redials only after NNG's reconnect time (100 ms).
    if (!client.round_trip(request)) {
        give_up(address, "no connection");
    }
    const ProcessCpu cpu;
    for (auto _ : state) {
        if (!client.round_trip(request)) {
            give_up(address, "round trip failed");
        }
    }
    cpu.finish(state, 1);
}

// --- figure 1: synchronous round trips -----------------------------------------------------

// Stop logs the end of every socket and worker at error level; those lines are not results.
void stop_service() {
    QuietStdout quiet;
    NorvIpcSvc_Stop();
}

void sync_roundtrip_norv(benchmark::State& state) {
    GlobalLevel level(TraceLevel::err);
    start_service();
    run_round_trips(state, gUrls.NORV_IPC_SVC_SYNC_URL);
    stop_service();
}

void sync_roundtrip_norv_restricted(benchmark::State& state) {
    GlobalLevel level(TraceLevel::err);
    start_service();
    const auto me = static_cast<std::uint32_t>(::geteuid());
    const std::uint32_t others[] = {me + 1, me + 2, me + 3};
    const std::uint32_t groups[] = {12345, 12346};
    // The client's uid is the last of the list: every request looks through the whole rule.
    std::vector<std::uint32_t> uids(std::begin(others), std::end(others));
    uids.push_back(me);
    if (NorvIpcSvc_RestrictCommand(kEcho, uids.data(), uids.size(), groups, 2) != NORV_STATUS_OK) {
        give_up("sync_roundtrip/norv_restricted", "no rule");
    }
    run_round_trips(state, gUrls.NORV_IPC_SVC_SYNC_URL);
    NorvIpcSvc_OpenCommand(kEcho);
    stop_service();
}

void sync_roundtrip_norv_debug(benchmark::State& state) {
    GlobalLevel level(TraceLevel::debug);
    QuietStdout quiet;
    start_service();
    run_round_trips(state, gUrls.NORV_IPC_SVC_SYNC_URL);
    NorvIpcSvc_Stop();
}

void sync_roundtrip_raw(benchmark::State& state) {
    RawSyncServer server(url("raw_sync"));
    run_round_trips(state, url("raw_sync"));
}

// --- figure 2: 4 clients, 4 workers --------------------------------------------------------

// The client threads of a figure share what thread 0 sets up (the server): they start once it is
// there (a request to a service still starting is refused), and thread 0 takes it down once every
// client is done with it.
class SharedSetup {
  public:
    // setup and teardown on thread 0 only; body on every thread, in between.
    template <class Setup, class Body, class Teardown>
    void run(const benchmark::State& state, Setup setup, Body body, Teardown teardown) {
        const bool first = state.thread_index() == 0;
        if (first) {
            setup();
            std::lock_guard<std::mutex> lock(mLock);
            mReady = true;
            mChanged.notify_all();
        }
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait(lock, [&] { return mReady; });
        }
        body();
        std::unique_lock<std::mutex> lock(mLock);
        ++mLeft;
        mChanged.notify_all();
        if (first) {
            mChanged.wait(lock, [&] { return mLeft == state.threads(); });
            mReady = false;  // reset for the next run
            mLeft = 0;
            lock.unlock();
            teardown();
        }
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mReady = false;
    int mLeft = 0;
};
SharedSetup gShared;  // one figure runs at a time

std::unique_ptr<GlobalLevel> gAsyncLevel;
std::unique_ptr<RawAsyncServer> gRawAsync;

void async_4x4_norv(benchmark::State& state) {
    gShared.run(
        state,
        [] {
            gAsyncLevel = std::make_unique<GlobalLevel>(TraceLevel::err);
            start_service();
        },
        [&] { run_round_trips(state, url("norv_async")); },
        [] {
            stop_service();
            gAsyncLevel.reset();
        });
}

void async_4x4_raw(benchmark::State& state) {
    gShared.run(
        state, [] { gRawAsync = std::make_unique<RawAsyncServer>(url("raw_async")); },
        [&] { run_round_trips(state, url("raw_async")); }, [] { gRawAsync.reset(); });
}

std::unique_ptr<RawThreadedServer> gRawThreaded;

void async_4x4_raw_threads(benchmark::State& state) {
    gShared.run(
        state, [] { gRawThreaded = std::make_unique<RawThreadedServer>(url("raw_threads")); },
        [&] { run_round_trips(state, url("raw_threads")); }, [] { gRawThreaded.reset(); });
}

// --- figure 3: publishing with one subscriber ------------------------------------------------

// A subscriber that drains everything it gets on its own thread.
// The event that marks the end of a run (the runs publish NORV_IPC_EVENT_TEST_1).
constexpr NorvIpc_EventId kMarker = NORV_IPC_EVENT_TEST_2;

class Drain {
  public:
    explicit Drain(const std::string& address) {
        nng_sub0_open(&mSock);
        nng_socket_set(mSock, NNG_OPT_SUB_SUBSCRIBE, "", 0);
        nng_dial(mSock, address.c_str(), nullptr, NNG_FLAG_NONBLOCK);
        mThread = std::thread([this] {
            void* buf = nullptr;
            std::size_t size = 0;
            while (nng_recv(mSock, &buf, &size, NNG_FLAG_ALLOC) == 0) {
                const bool marker = size >= 1 && static_cast<std::uint8_t*>(buf)[0] == kMarker;
                nng_free(buf, size);
                if (marker) {
                    std::lock_guard<std::mutex> lock(mLock);
                    mMarkerSeen = true;
                    mChanged.notify_all();
                }
            }
        });
    }
    ~Drain() {
        nng_close(mSock);
        mThread.join();
    }
    // Publishes the marker until it comes through (pub0 drops what a full queue cannot take):
    // then nothing is in flight between the sockets. Closing a connection while a message is
    // arriving on it can hang NNG 1.5.2's close for good.
    void settle(const std::function<void()>& publish_marker) {
        std::unique_lock<std::mutex> lock(mLock);
        for (int i = 0; i < 500 && !mMarkerSeen; ++i) {
            lock.unlock();
            publish_marker();
            lock.lock();
            mChanged.wait_for(lock, std::chrono::milliseconds(10), [&] { return mMarkerSeen; });
        }
    }

  private:
    nng_socket mSock;
    std::thread mThread;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mMarkerSeen = false;
};

void publish_norv(benchmark::State& state) {
    GlobalLevel level(TraceLevel::err);
    start_service();
    auto drain = std::make_unique<Drain>(gUrls.NORV_IPC_SVC_PUB_URL[0]);
    std::uint8_t payload[kPayload] = {};
    const ProcessCpu cpu;
    for (auto _ : state) {
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_TEST_1, payload, kPayload, 0);
    }
    cpu.finish(state, 1);
    drain->settle([&] { NorvIpcSvc_IpcPublishEvent(kMarker, payload, kPayload, 0); });
    // the publisher goes first: closing the subscriber while a frame arrives can hang NNG 1.5.2
    stop_service();
    drain.reset();
}

// The socket half of NorvIpcSvc_PublishEvent alone (no copy onto the in-process bus): shows
// how the cost of figure 3 divides.
void publish_norv_socket_only(benchmark::State& state) {
    GlobalLevel level(TraceLevel::err);
    start_service();
    auto drain = std::make_unique<Drain>(gUrls.NORV_IPC_SVC_PUB_URL[0]);
    std::uint8_t payload[kPayload] = {};
    const ProcessCpu cpu;
    for (auto _ : state) {
        NorvIpcSvc_IpcPublishEvent(NORV_IPC_EVENT_TEST_1, payload, kPayload, 0);
    }
    cpu.finish(state, 1);
    drain->settle([&] { NorvIpcSvc_IpcPublishEvent(kMarker, payload, kPayload, 0); });
    // the publisher goes first: closing the subscriber while a frame arrives can hang NNG 1.5.2
    stop_service();
    drain.reset();
}

void publish_raw(benchmark::State& state) {
    nng_socket pub;
    nng_pub0_open(&pub);
    nng_listen(pub, url("raw_pub").c_str(), nullptr, 0);
    auto drain = std::make_unique<Drain>(url("raw_pub"));
    std::uint8_t payload[kPayload] = {};
    auto publish = [&](NorvIpc_EventId id) {
        const std::size_t size = NORV_IPC_HEADER_SIZE + kPayload;
        auto* record = static_cast<NorvIpc_IpcEvent*>(nng_alloc(size));
        std::memset(record, 0, NORV_IPC_HEADER_SIZE);
        record->event_id = id;
        record->buf_len = kPayload;
        std::memcpy(NORV_IPC_PAYLOAD(record), payload, kPayload);
        if (nng_send(pub, record, size, NNG_FLAG_ALLOC) != 0) {
            nng_free(record, size);
        }
    };
    const ProcessCpu cpu;
    for (auto _ : state) {
        publish(NORV_IPC_EVENT_TEST_1);
    }
    cpu.finish(state, 1);
    drain->settle([&] { publish(kMarker); });
    nng_close(pub);
    drain.reset();
}

// --- figures 4 and 5: the client API against raw req0 ----------------------------------------

constexpr int kCallers = 16;

bool client_round_trip(NorvIpcClient* client) {
    static const std::vector<std::uint8_t> payload(kPayload, 0x5A);
    std::uint8_t status = 0xFF;
    std::uint8_t* answer = nullptr;
    std::uint32_t len = 0;
    const bool ok = NorvIpcClient_Call(client, kEcho, payload.data(), kPayload, &status, &answer,
                                       &len) == NORV_STATUS_OK &&
                    status == 0 && len == kPayload;
    NorvIpcClient_FreeAnswer(answer);
    return ok;
}

void run_client_round_trips(benchmark::State& state, NorvIpcClient* client, const char* what) {
    // the first call waits for the connection, outside the measured loop
    if (client == nullptr || !client_round_trip(client)) {
        give_up(what, "no connection");
    }
    const ProcessCpu cpu;
    for (auto _ : state) {
        if (!client_round_trip(client)) {
            give_up(what, "round trip failed");
        }
    }
    cpu.finish(state, 1);
}

void client_call_norv(benchmark::State& state) {
    GlobalLevel level(TraceLevel::err);
    start_service();
    NorvIpcClient* client = nullptr;
    NorvIpcClient_Open(gUrls.NORV_IPC_SVC_SYNC_URL, &client);
    run_client_round_trips(state, client, "client_call/norv");
    NorvIpcClient_Close(client);
    stop_service();
}

void client_call_raw(benchmark::State& state) {
    GlobalLevel level(TraceLevel::err);
    start_service();
    run_round_trips(state, gUrls.NORV_IPC_SVC_SYNC_URL);
    stop_service();
}

std::unique_ptr<GlobalLevel> gClientLevel;
NorvIpcClient* gSharedClient = nullptr;
nng_socket gSharedReq;

void client_16_norv(benchmark::State& state) {
    gShared.run(
        state,
        [] {
            gClientLevel = std::make_unique<GlobalLevel>(TraceLevel::err);
            start_service(kCallers);
            NorvIpcClient_Open(gUrls.NORV_IPC_SVC_ASYNC_URL, &gSharedClient);
        },
        [&] { run_client_round_trips(state, gSharedClient, "client_16/norv"); },
        [] {
            NorvIpcClient_Close(gSharedClient);
            gSharedClient = nullptr;
            stop_service();
            gClientLevel.reset();
        });
}

// One context of the shared raw socket, used as the client uses its own: send, wait, receive,
// wait, check the answer's header.
void raw_ctx_round_trips(benchmark::State& state) {
    nng_ctx ctx;
    nng_aio* aio = nullptr;
    nng_ctx_open(&ctx, gSharedReq);
    nng_aio_alloc(&aio, nullptr, nullptr);
    nng_aio_set_timeout(aio, 10000);
    const auto request = request_record();
    auto round_trip = [&] {
        nng_msg* msg = nullptr;
        nng_msg_alloc(&msg, 0);
        nng_msg_append(msg, request.data(), request.size());
        nng_aio_set_msg(aio, msg);
        nng_ctx_send(ctx, aio);
        nng_aio_wait(aio);
        if (nng_aio_result(aio) != 0) {
            nng_msg_free(msg);
            return false;
        }
        nng_ctx_recv(ctx, aio);
        nng_aio_wait(aio);
        if (nng_aio_result(aio) != 0) {
            return false;
        }
        nng_msg* reply = nng_aio_get_msg(aio);
        const auto* body = static_cast<const std::uint8_t*>(nng_msg_body(reply));
        const bool ok = nng_msg_len(reply) == request.size() && body[0] == kEcho && body[1] == 0;
        nng_msg_free(reply);
        return ok;
    };
    if (!round_trip()) {
        give_up("client_16/raw_ctx", "no connection");
    }
    const ProcessCpu cpu;
    for (auto _ : state) {
        if (!round_trip()) {
            give_up("client_16/raw_ctx", "round trip failed");
        }
    }
    cpu.finish(state, 1);
    nng_aio_free(aio);
    nng_ctx_close(ctx);
}

void client_16_raw(benchmark::State& state) {
    gShared.run(
        state,
        [] {
            gClientLevel = std::make_unique<GlobalLevel>(TraceLevel::err);
            start_service(kCallers);
            nng_req0_open(&gSharedReq);
            nng_socket_set_ms(gSharedReq, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE);
            nng_dial(gSharedReq, gUrls.NORV_IPC_SVC_ASYNC_URL, nullptr, NNG_FLAG_NONBLOCK);
        },
        [&] { raw_ctx_round_trips(state); },
        [] {
            nng_close(gSharedReq);
            stop_service();
            gClientLevel.reset();
        });
}

// --- figure 6: receiving events -------------------------------------------------------------

constexpr int kBatch = 32;  // well within sub0's receive queue (128): nothing is dropped

using velm_test::EventCount;
constexpr std::chrono::seconds kEventWait{10};

// A raw receive loop doing what a subscriber written by hand does: check the record, hand it on.
// With kept_aio it receives on one aio for the whole loop, where nng_recvmsg (like the library)
// makes and frees one per message. That extra work is no cost here: the loop, slower to ask
// again, finds more events already queued and sleeps less often per event, and a thread's wake-up
// costs far more than the aio. The two baselines show how much of the figure is that.
class RawSubscriber {
  public:
    RawSubscriber(const std::string& address, EventCount& count, bool kept_aio) : mCount(count) {
        nng_sub0_open(&mSock);
        nng_socket_set(mSock, NNG_OPT_SUB_SUBSCRIBE, "", 0);
        nng_dial(mSock, address.c_str(), nullptr, NNG_FLAG_NONBLOCK);
        mThread = std::thread([this, kept_aio] {
            nng_aio* aio = nullptr;
            if (kept_aio && nng_aio_alloc(&aio, nullptr, nullptr) != 0) {
                return;
            }
            nng_msg* msg = nullptr;
            while (receive(aio, &msg) == 0) {
                std::uint32_t len = 0;
                if (nng_msg_len(msg) >= NORV_IPC_HEADER_SIZE) {
                    std::memcpy(&len, static_cast<std::uint8_t*>(nng_msg_body(msg)) + 4, 4);
                    if (nng_msg_len(msg) == NORV_IPC_HEADER_SIZE + std::uint64_t{len}) {
                        mCount.add();
                    }
                }
                nng_msg_free(msg);
            }
            nng_aio_free(aio);
        });
    }
    ~RawSubscriber() {
        nng_close(mSock);
        mThread.join();
    }

  private:
    // nng_recvmsg, or the same receive on the kept aio.
    int receive(nng_aio* aio, nng_msg** msg) const {
        if (aio == nullptr) {
            return nng_recvmsg(mSock, msg, 0);
        }
        nng_recv_aio(mSock, aio);
        nng_aio_wait(aio);
        const int rv = nng_aio_result(aio);
        *msg = rv == 0 ? nng_aio_get_msg(aio) : nullptr;
        return rv;
    }

    EventCount& mCount;
    nng_socket mSock;
    std::thread mThread;
};

enum class Receiver { norv, raw, raw_kept_aio };

void run_subscription(benchmark::State& state, const char* name, Receiver receiver) {
    nng_socket pub;
    nng_pub0_open(&pub);
    // pub0 drops what its per-connection queue (16 by default) cannot take
    nng_socket_set_int(pub, NNG_OPT_SENDBUF, 4 * kBatch);
    nng_listen(pub, url(name).c_str(), nullptr, 0);
    EventCount count;
    NorvIpcClient_Subscription* sub = nullptr;
    std::unique_ptr<RawSubscriber> raw;
    if (receiver == Receiver::norv) {
        NorvIpcClient_Subscribe(
            url(name).c_str(), nullptr, 0,
            [](NorvIpc_EventId, const std::uint8_t*, std::uint32_t, void* arg) {
                static_cast<EventCount*>(arg)->add();
            },
            &count, &sub);
    } else {
        raw = std::make_unique<RawSubscriber>(url(name), count, receiver == Receiver::raw_kept_aio);
    }
    std::uint8_t payload[kPayload] = {};
    auto publish = [&] {
        nng_msg* msg = nullptr;
        nng_msg_alloc(&msg, 0);
        NorvIpc_IpcEvent header{};
        header.event_id = NORV_IPC_EVENT_TEST_1;
        header.buf_len = kPayload;
        nng_msg_append(msg, &header, sizeof header);
        nng_msg_append(msg, payload, kPayload);
        if (nng_sendmsg(pub, msg, 0) != 0) {
            nng_msg_free(msg);
        }
    };
    // until connected: what goes out before is dropped
    for (int i = 0; i < 500 && !count.wait_for(1, std::chrono::milliseconds(10)); ++i) {
        publish();
    }
    long target = count.get();
    const ProcessCpu cpu;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            publish();
        }
        target += kBatch;
        if (!count.wait_for(target, kEventWait)) {
            give_up(name, "events lost");
        }
    }
    cpu.finish(state, kBatch);
    NorvIpcClient_Unsubscribe(sub);
    raw.reset();
    nng_close(pub);
}

void subscribe_norv(benchmark::State& state) {
    run_subscription(state, "sub_norv", Receiver::norv);
}
void subscribe_raw(benchmark::State& state) {
    run_subscription(state, "sub_raw", Receiver::raw);
}
void subscribe_raw_kept_aio(benchmark::State& state) {
    run_subscription(state, "sub_raw_aio", Receiver::raw_kept_aio);
}

// --- figure 6: a good client beside a peer that never reads ---------------------------------

// Peers one after the other, each greeting, pipelining 16 requests of 256 KiB, reading nothing
// and going after 200 ms (before the send time-out would close it); then the next one.
class DeafPeers {
  public:
    explicit DeafPeers(const std::string& address)
        : mThread([this, address] {
              const ipc_test::Bytes record =
                  ipc_test::make_request(kEcho, ipc_test::pattern(256 * 1024, 5));
              std::uint32_t id = 1;
              std::unique_lock<std::mutex> lock(mLock);
              while (!mStop) {
                  lock.unlock();
                  ipc_test::RawPeer peer(address);
                  peer.set_send_timeout(std::chrono::milliseconds(200));
                  if (peer.await_greeting(std::chrono::seconds(2))) {
                      peer.send(ipc_test::greeting(ipc_test::kProtoReq0));
                      for (int i = 0; i < 16; ++i) {
                          peer.send(ipc_test::request_frame(id++, record));
                      }
                  }
                  lock.lock();
                  mStopped.wait_for(lock, std::chrono::milliseconds(200), [this] { return mStop; });
              }
          }) {}
    ~DeafPeers() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStop = true;
        }
        mStopped.notify_all();
        mThread.join();
    }
    DeafPeers(const DeafPeers&) = delete;
    DeafPeers& operator=(const DeafPeers&) = delete;

  private:
    std::mutex mLock;
    std::condition_variable mStopped;
    bool mStop = false;
    std::thread mThread;  // last: it starts once the members above are there
};

// One worker, so that an answer held for the peer would hold every good call behind it.
void beside_deaf(benchmark::State& state, bool deaf) {
    GlobalLevel level(TraceLevel::off);  // the peers' closed connections are logged as errors
    start_service(1);
    auto peers = deaf ? std::make_unique<DeafPeers>(gUrls.NORV_IPC_SVC_ASYNC_URL) : nullptr;
    run_round_trips(state, gUrls.NORV_IPC_SVC_ASYNC_URL);
    peers.reset();
    stop_service();
}
void async_1_norv(benchmark::State& state) {
    beside_deaf(state, false);
}
void async_1_norv_beside_deaf(benchmark::State& state) {
    beside_deaf(state, true);
}

BENCHMARK(sync_roundtrip_raw)->Name("sync_roundtrip/raw")->UseRealTime();
BENCHMARK(sync_roundtrip_norv)->Name("sync_roundtrip/norv")->UseRealTime();
BENCHMARK(sync_roundtrip_norv_restricted)->Name("sync_roundtrip/norv_restricted")->UseRealTime();
BENCHMARK(sync_roundtrip_norv_debug)->Name("sync_roundtrip/norv_debug")->UseRealTime();
BENCHMARK(async_4x4_raw)->Name("async_4x4/raw")->Threads(kWorkers)->UseRealTime();
BENCHMARK(async_4x4_raw_threads)->Name("async_4x4/raw_threads")->Threads(kWorkers)->UseRealTime();
BENCHMARK(async_4x4_norv)->Name("async_4x4/norv")->Threads(kWorkers)->UseRealTime();
BENCHMARK(publish_raw)->Name("publish/raw")->UseRealTime();
BENCHMARK(publish_norv)->Name("publish/norv")->UseRealTime();
BENCHMARK(publish_norv_socket_only)->Name("publish/norv_socket_only")->UseRealTime();
BENCHMARK(client_call_raw)->Name("client_call/raw_req0")->UseRealTime();
BENCHMARK(client_call_norv)->Name("client_call/norv")->UseRealTime();
BENCHMARK(client_16_raw)->Name("client_16/raw_ctx")->Threads(kCallers)->UseRealTime();
BENCHMARK(client_16_norv)->Name("client_16/norv")->Threads(kCallers)->UseRealTime();
BENCHMARK(subscribe_raw)->Name("subscribe/raw_sub0")->UseRealTime();
BENCHMARK(subscribe_raw_kept_aio)->Name("subscribe/raw_sub0_kept_aio")->UseRealTime();
BENCHMARK(subscribe_norv)->Name("subscribe/norv")->UseRealTime();
BENCHMARK(async_1_norv)->Name("async_1/norv")->UseRealTime();
BENCHMARK(async_1_norv_beside_deaf)->Name("async_1/norv_beside_deaf")->UseRealTime();

// Console output as usual, plus a closing table of medians (or single runs) and ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const bool median = run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            if (median || mRates.count(name) == 0) {
                if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
                    mRates[name] = it->second.value;
                }
                if (auto it = run.counters.find("cpu_us"); it != run.counters.end()) {
                    mCpu[name] = it->second.value;
                }
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // ratio: rates, ours / raw (above 1: ours is faster); cpu: CPU time per item, ours / raw
        // (below 1: ours costs less)
        std::printf("\n%-30s %-28s %10s %10s %6s %8s %8s %6s\n", "figure", "baseline", "ours/s",
                    "raw/s", "ratio", "ours_us", "raw_us", "cpu");
        const std::pair<const char*, const char*> pairs[] = {
            {"sync_roundtrip/norv", "sync_roundtrip/raw"},
            {"sync_roundtrip/norv_debug", "sync_roundtrip/raw"},
            {"sync_roundtrip/norv_restricted", "sync_roundtrip/norv"},
            {"async_4x4/norv", "async_4x4/raw"},
            {"async_4x4/norv", "async_4x4/raw_threads"},
            {"publish/norv", "publish/raw"},
            {"publish/norv_socket_only", "publish/raw"},
            {"client_call/norv", "client_call/raw_req0"},
            {"client_16/norv", "client_16/raw_ctx"},
            {"subscribe/norv", "subscribe/raw_sub0"},
            {"subscribe/norv", "subscribe/raw_sub0_kept_aio"},
            {"async_1/norv_beside_deaf", "async_1/norv"},
        };
        for (const auto& [ours, raw] : pairs) {
            if (mRates.count(ours) != 0 && mRates.count(raw) != 0 && mRates[raw] > 0) {
                std::printf("%-30s %-28s %10.0f %10.0f %6.3f", ours, raw, mRates[ours], mRates[raw],
                            mRates[ours] / mRates[raw]);
                if (mCpu[ours] > 0 && mCpu[raw] > 0) {
                    std::printf(" %8.2f %8.2f %6.3f", mCpu[ours], mCpu[raw],
                                mCpu[ours] / mCpu[raw]);
                }
                std::printf("\n");
            }
        }
    }

  private:
    std::map<std::string, double> mRates;
    std::map<std::string, double> mCpu;
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions of ours and of the baselines are interleaved, so a change in machine load
    // during the run weighs on both sides alike (a later flag on the command line still wins).
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    global_segment();  // made before any logger can map it
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(bench_dir());
    return 0;
}
