// What no peer or handler may do to the service: slow handlers hold up only their own request
// (they run on the library's threads, not NNG's), a peer that never reads its answers has them
// dropped after the send time-out, peers over the connection cap are closed while the others go on,
// and the socket files admit only whom their mode admits.
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counting_log.hpp"
#include "stress_scale.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"
#include "velm_ipc_svc.h"
#include "velm_test/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ipc_test::Bytes;
using ipc_test::NngSocket;

// Handlers of kHook wait here until released; the test learns how many are waiting.
class Gate {
  public:
    norv_statusCode_t pass() {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::unique_lock<std::mutex> lock(mLock);
        mThreadNames.emplace_back(name);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mOpen; });
        return NORV_STATUS_OK;
    }
    bool wait_for_waiting(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mWaiting >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    std::vector<std::string> thread_names() {
        std::lock_guard<std::mutex> lock(mLock);
        return mThreadNames;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mWaiting = 0;
    bool mOpen = false;
    std::vector<std::string> mThreadNames;
};

// One echo on a new client of url; "" when answered right.
std::string echo(const std::string& url, std::chrono::milliseconds timeout) {
    NngSocket sock(NngSocket::Kind::req);
    ipc_test::quick_reconnect(sock);
    if (sock.dial(url) != 0) {
        return "cannot dial";
    }
    return ipc_test::echo_on(sock, timeout);
}

class RobustTest : public ::testing::Test, public ipc_test::ServiceFixture {
  protected:
    void TearDown() override {
        NorvIpcSvc_SetSendTimeout(NORV_IPC_SVC_DEFAULT_SEND_TIMEOUT_MS);
        NorvIpcSvc_SetMaxConnections(32);
        NorvIpcSvc_SetSocketFileMode(0);
    }
};

TEST_F(RobustTest, SlowHandlersHoldUpOnlyTheirOwnRequests) {
    constexpr int kSlow = 4;
    Gate gate;
    ipc_test::gHook = [&](const Bytes&) { return gate.pass(); };
    configure(ipc_test::Transport::ipc);
    ASSERT_EQ(start(kSlow + 1), NORV_STATUS_OK);
    std::vector<NngSocket> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.emplace_back(NngSocket::Kind::req);
        ASSERT_EQ(slow.back().dial(async_url()), 0);
        ASSERT_EQ(slow.back().send(ipc_test::make_request(ipc_test::kHook, Bytes{})), 0);
    }
    ASSERT_TRUE(gate.wait_for_waiting(kSlow, velm_test::scaled(5s)));

    // Four handlers hold four workers: the fifth worker, the sync socket and publishing go on.
    EXPECT_EQ(echo(async_url(), velm_test::scaled(2s)), "");
    EXPECT_EQ(echo(sync_url(), velm_test::scaled(2s)), "");
    NngSocket sub(NngSocket::Kind::sub);
    ASSERT_EQ(sub.dial(pub_url(0)), 0);
    sub.set_recv_timeout(20ms);
    bool event_seen = false;
    const auto end = std::chrono::steady_clock::now() + velm_test::scaled(2s);
    while (!event_seen && std::chrono::steady_clock::now() < end) {
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_GENERATOR_TEST, nullptr, 0, 0);
        event_seen = sub.recv().first == 0;
    }
    EXPECT_TRUE(event_seen);

    for (const std::string& name : gate.thread_names()) {
        EXPECT_NE(name.rfind("nng:", 0), 0u) << "a handler ran on NNG's thread " << name;
    }
    gate.open();
    for (NngSocket& s : slow) {
        EXPECT_EQ(s.recv().first, 0);
    }
}

// Large requests whose answers are never read: each answer waits its send time-out at most, is
// dropped with one error line, and the worker serves the next client.
TEST_F(RobustTest, PeerThatNeverReadsCostsOneSendTimeoutPerAnswer) {
    NorvIpcSvc_SetSendTimeout(200);
    configure(ipc_test::Transport::ipc);
    ASSERT_EQ(start(2), NORV_STATUS_OK);
    const std::uint64_t dropped_before =
        stress::CountingLog::count({"Failed to send response", "nng_ctx_send failed"});
    const Bytes big = ipc_test::make_request(ipc_test::kEcho, Bytes(1 << 20, 0x33));
    std::vector<std::unique_ptr<ipc_test::RawPeer>> deaf;
    for (const std::string& url : {sync_url(), async_url()}) {
        auto peer = std::make_unique<ipc_test::RawPeer>(url);
        ASSERT_TRUE(peer->await_greeting(velm_test::scaled(2s)));
        peer->send(ipc_test::greeting(ipc_test::kProtoReq0));
        for (std::uint32_t id = 1; id <= 6; ++id) {
            peer->send(ipc_test::request_frame(id, big));
        }
        deaf.push_back(std::move(peer));
    }
    EXPECT_TRUE(stress::CountingLog::wait_for({"Failed to send response", "nng_ctx_send failed"},
                                              dropped_before + 2, velm_test::scaled(10s)));
    EXPECT_EQ(echo(sync_url(), velm_test::scaled(5s)), "");
    EXPECT_EQ(echo(async_url(), velm_test::scaled(5s)), "");
}

TEST_F(RobustTest, PeersOverTheConnectionCapAreClosedOthersGoOn) {
    constexpr int kCap = 3;
    NorvIpcSvc_SetMaxConnections(kCap);
    configure(ipc_test::Transport::ipc);
    ASSERT_EQ(start(1), NORV_STATUS_OK);
    // Each client is served before the next one comes, so all places are taken by them. (One the
    // listener's self-check takes for a moment may turn a client away; its dialer comes back.)
    std::vector<std::unique_ptr<NngSocket>> held;
    for (int i = 0; i < kCap; ++i) {
        held.push_back(std::make_unique<NngSocket>(NngSocket::Kind::req));
        ipc_test::quick_reconnect(*held.back());
        ASSERT_EQ(held.back()->dial(async_url()), 0);
        ASSERT_EQ(ipc_test::echo_on(*held.back(), velm_test::scaled(5s)), "") << "client " << i;
    }
    const std::uint64_t refusals_before = stress::CountingLog::count({"Too many connections"});
    // Greeted by the listener, then closed by the socket once its greeting is in; again and again
    // for a peer that keeps coming back, with one error line for all of them.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ipc_test::RawPeer over(async_url());
        ASSERT_TRUE(over.await_greeting(velm_test::scaled(2s)));
        over.send(ipc_test::greeting(ipc_test::kProtoReq0));
        EXPECT_TRUE(over.closed_within(velm_test::scaled(2s))) << "the connection stayed open";
    }
    const std::uint64_t refusals = stress::CountingLog::count({"Too many connections"});
    EXPECT_GT(refusals, 0u);
    EXPECT_LE(refusals, refusals_before + 1) << "one line per time the cap is reached";
    for (auto& client : held) {
        EXPECT_EQ(ipc_test::echo_on(*client, velm_test::scaled(5s)), "") << "clients in go on";
    }
    held.pop_back();
    EXPECT_EQ(echo(async_url(), velm_test::scaled(5s)), "") << "a freed place is taken again";
}

// Peers that each send a large request while every handler is busy hold one request each in the
// service: the receive limit bounds each request, the connection cap how many there are. Without
// the cap, 200 such peers pinned some 200 MiB.
TEST_F(RobustTest, MemoryPinnedByPeersIsBoundedByTheConnectionCap) {
    if (!stress::kRssMeaningful) {
        GTEST_SKIP() << "resident memory says nothing in this build";
    }
    constexpr int kCap = 8;
    constexpr int kPeers = 200;
    NorvIpcSvc_SetMaxConnections(kCap);
    configure(ipc_test::Transport::ipc);
    Gate gate;
    ipc_test::gHook = [&](const Bytes&) { return gate.pass(); };
    ASSERT_EQ(start(1), NORV_STATUS_OK);
    NngSocket busy_sync(NngSocket::Kind::req);
    NngSocket busy_async(NngSocket::Kind::req);
    ASSERT_EQ(busy_sync.dial(sync_url()), 0);
    ASSERT_EQ(busy_async.dial(async_url()), 0);
    ASSERT_EQ(busy_sync.send(ipc_test::make_request(ipc_test::kHook, Bytes{})), 0);
    ASSERT_EQ(busy_async.send(ipc_test::make_request(ipc_test::kHook, Bytes{})), 0);
    ASSERT_TRUE(gate.wait_for_waiting(2, velm_test::scaled(5s)));

    const Bytes big =
        ipc_test::request_frame(1, ipc_test::make_request(ipc_test::kEcho, Bytes(1000000, 0x5a)));
    const long rss_before = stress::rss_kib();
    std::vector<std::unique_ptr<ipc_test::RawPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        auto peer = std::make_unique<ipc_test::RawPeer>(i % 2 == 0 ? sync_url() : async_url());
        peer->set_send_timeout(velm_test::scaled(2s));
        if (peer->await_greeting(velm_test::scaled(2s))) {
            peer->send(ipc_test::greeting(ipc_test::kProtoReq0));
            peer->send(big);
        }
        peers.push_back(std::move(peer));
    }
    const long grown_kib = stress::rss_kib() - rss_before;
    peers.clear();  // before the handlers answer: nobody would read those answers
    gate.open();
    EXPECT_EQ(busy_sync.recv().first, 0);
    EXPECT_EQ(busy_async.recv().first, 0);
    // Two sockets, each with kCap connections holding one request, and room for NNG's queues.
    constexpr long kBoundKib = 2 * kCap * 1000 + 8 * 1024;
    EXPECT_LT(grown_kib, kBoundKib);
    std::printf(
        "[ memory ] %d peers with a 1 MB request each, cap %d: resident memory grew by "
        "%ld KiB (bound %ld KiB)\n",
        kPeers, kCap, grown_kib, kBoundKib);
}

// The child switches to another user and tries to connect; its exit code says how it went.
int connect_as_nobody(const std::string& url) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, url.c_str() + 6, sizeof(addr.sun_path) - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const int rv = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::_exit(rv == 0 ? 0 : (errno == EACCES ? 1 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RobustTest, SocketFileModeDecidesWhoMayConnect) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client under another user";
    }
    struct Case {
        std::uint32_t mode;
        int expected;  // connect_as_nobody's result
    };
    for (const Case& c : {Case{0600, 1}, Case{0666, 0}}) {
        SCOPED_TRACE(c.mode);
        NorvIpcSvc_SetSocketFileMode(c.mode);
        configure(ipc_test::Transport::ipc);
        // The directory lets anybody through; the file's mode alone decides.
        ::chmod(std::filesystem::path(sync_url().substr(6)).parent_path().c_str(), 0755);
        ASSERT_EQ(start(1), NORV_STATUS_OK);
        for (const std::string& url : {sync_url(), async_url(), pub_url(0)}) {
            struct stat st {};
            ASSERT_EQ(::stat(url.c_str() + 6, &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.mode) << url;
            EXPECT_EQ(connect_as_nobody(url), c.expected) << url;
        }
        NorvIpcSvc_Stop();
    }
}

}  // namespace

namespace {

TEST_F(RobustTest, SecondStartIsRefusedAndLeavesNothingBehind) {
    configure(ipc_test::Transport::ipc);
    ASSERT_EQ(start(2), NORV_STATUS_OK);
    ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    const std::size_t fds_before = stress::settled_fd_count();
    ASSERT_EQ(start(2), NORV_STATUS_OK);
    EXPECT_EQ(NorvIpcSvc_Start(false, 2), NORV_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(echo(sync_url(), velm_test::scaled(2s)), "");
    EXPECT_EQ(echo(async_url(), velm_test::scaled(2s)), "");
    ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    EXPECT_EQ(stress::fds_back_to(fds_before, velm_test::scaled(5s)), "");
    ASSERT_EQ(start(2), NORV_STATUS_OK) << "a later start works";
    EXPECT_EQ(echo(sync_url(), velm_test::scaled(2s)), "");
}

TEST_F(RobustTest, AnswerTooLargeToBuildIsAHeaderOnlyError) {
    configure(ipc_test::Transport::ipc);
    ASSERT_EQ(start(1), NORV_STATUS_OK);
    const Bytes payload(0x100000 + 1, 0x44);  // echoed back: one byte above what a reply carries
    for (const std::string& url : {sync_url(), async_url()}) {
        SCOPED_TRACE(url);
        const ipc_test::Reply r = ipc_test::call(url, ipc_test::kEcho, payload);
        ASSERT_EQ(r.rv, 0) << nng_strerror(r.rv);
        EXPECT_EQ(r.cmd, ipc_test::kEcho);
        EXPECT_EQ(r.status, NORV_STATUS_ERROR);
        EXPECT_TRUE(r.payload.empty());
    }
    EXPECT_EQ(echo(sync_url(), velm_test::scaled(2s)), "") << "the sync loop goes on";
}

std::atomic<int> gHandlersRunning{0};
std::atomic<int> gRunningAtStopHook{-1};
void record_stop_hook() {
    gRunningAtStopHook = gHandlersRunning.load();
}

// Stop with a handler in progress: a request that comes after Stop began is answered
// UNINITIALIZED without reaching a handler, the handler in progress finishes and is answered, and
// only then does the stop hook run.
TEST_F(RobustTest, StopLetsHandlersFinishBeforeTheStopHookAndRefusesNewRequests) {
    Gate gate;
    ipc_test::gHook = [&](const Bytes&) {
        ++gHandlersRunning;
        const norv_statusCode_t st = gate.pass();
        --gHandlersRunning;
        return st;
    };
    configure(ipc_test::Transport::ipc);
    NorvIpcSvc_RegisterFeature(ipc_test::register_test_commands, record_stop_hook);
    ASSERT_EQ(NorvIpcSvc_Start(false, 2), NORV_STATUS_OK);
    NngSocket slow(NngSocket::Kind::req);
    ASSERT_EQ(slow.dial(async_url()), 0);
    ASSERT_EQ(slow.send(ipc_test::make_request(ipc_test::kHook, Bytes{})), 0);
    ASSERT_TRUE(gate.wait_for_waiting(1, velm_test::scaled(5s)));

    const std::uint64_t stops = stress::CountingLog::count({"Stopping NorvIpcSvc"});
    std::thread stopper([] { NorvIpcSvc_Stop(); });
    ASSERT_TRUE(
        stress::CountingLog::wait_for({"Stopping NorvIpcSvc"}, stops + 1, velm_test::scaled(5s)));
    for (const std::string& url : {sync_url(), async_url()}) {
        const ipc_test::Reply late = ipc_test::call(url, ipc_test::kEcho, Bytes{1, 2});
        ASSERT_EQ(late.rv, 0) << url << ": " << nng_strerror(late.rv);
        EXPECT_EQ(late.status, NORV_STATUS_UNINITIALIZED) << url;
    }
    EXPECT_EQ(gRunningAtStopHook.load(), -1) << "the stop hook ran while a handler was running";
    gate.open();
    slow.set_recv_timeout(velm_test::scaled(5s));
    const auto [rv, bytes] = slow.recv();
    EXPECT_EQ(rv, 0) << "the handler in progress was not answered";
    stopper.join();
    EXPECT_EQ(gRunningAtStopHook.load(), 0);
}

Gate* gStartGate = nullptr;
norv_statusCode_t held_start_hook() {
    gStartGate->pass();
    return ipc_test::register_test_commands();
}

// The asynchronous workers run from the moment their socket listens, before the host's start hook
// has filled the command table. A request then is refused as "not started" at once: it neither
// waits for the hook nor, arriving just before the hook takes the table, meets an empty table (an
// error answer, logged as a missing handler). After Start both sockets serve.
TEST_F(RobustTest, RequestsBeforeTheStartHookHasRunAreRefusedNotDispatched) {
    Gate gate;
    gStartGate = &gate;
    configure(ipc_test::Transport::ipc);
    NorvIpcSvc_RegisterFeature(held_start_hook, record_stop_hook);
    const std::uint64_t errors_before = stress::CountingLog::count_level(1);
    std::atomic<norv_statusCode_t> started{NORV_STATUS_ERROR};
    std::thread starter([&] { started = NorvIpcSvc_Start(false, 2); });
    ASSERT_TRUE(gate.wait_for_waiting(1, velm_test::scaled(5s)));
    const ipc_test::Reply early = ipc_test::call(async_url(), ipc_test::kEcho, Bytes{1, 2});
    gate.open();
    starter.join();
    ASSERT_EQ(early.rv, 0) << nng_strerror(early.rv);
    EXPECT_EQ(early.status, NORV_STATUS_UNINITIALIZED);
    ASSERT_EQ(started.load(), NORV_STATUS_OK);
    for (const std::string& url : {sync_url(), async_url()}) {
        EXPECT_EQ(echo(url, velm_test::scaled(5s)), "") << url;
    }
    EXPECT_EQ(stress::CountingLog::count_level(1), errors_before);
}

std::atomic<int> gListenerCalls{0};  // NORV_IPC_EVENT_GENERATOR_TEST
std::atomic<int> gProbeCalls{0};     // anything else
void count_event(NorvIpc_EventId id, const uint8_t*, uint32_t, void*) {
    ++(id == NORV_IPC_EVENT_GENERATOR_TEST ? gListenerCalls : gProbeCalls);
}

// A listener record is refused while its thread lives, and Destroy joins that thread: after three
// re-creations ten events make exactly ten handler calls.
TEST_F(RobustTest, ListenerRecordIsRefusedWhileItsThreadLivesAndDestroyJoinsIt) {
    configure(ipc_test::Transport::ipc);
    ASSERT_EQ(start(1), NORV_STATUS_OK);
    NorvIpc_ThreadInfo record{};
    const std::uint64_t attached_before = stress::CountingLog::count({"attached to"});
    for (int round = 1; round <= 4; ++round) {
        ASSERT_EQ(NorvIpcSvc_CreateInternalEventListener(count_event, &record), NORV_STATUS_OK);
        EXPECT_EQ(NorvIpcSvc_CreateInternalEventListener(count_event, &record),
                  NORV_STATUS_ALREADY_EXISTS);
        ASSERT_TRUE(stress::CountingLog::wait_for({"attached to"}, attached_before + round,
                                                  velm_test::scaled(5s)));
        if (round < 4) {
            const std::size_t threads = velm_test::thread_count();
            NorvIpcSvc_DestroyInternalEventListener(&record);
            EXPECT_TRUE(velm_test::thread_count_becomes(threads - 1))
                << "Destroy returned before the end: " << velm_test::thread_count() << " threads";
        }
    }
    // "attached" is the listener's side of the connection; the bus takes it in a moment later
    // and drops what it publishes before. A probe event (not counted) through first.
    gProbeCalls = 0;
    auto end = std::chrono::steady_clock::now() + velm_test::scaled(5s);
    while (gProbeCalls.load() == 0 && std::chrono::steady_clock::now() < end) {
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_TEST_3, nullptr, 0, 0);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(gProbeCalls.load(), 0) << "the bus never reached the listener";
    gListenerCalls = 0;
    for (int i = 0; i < 10; ++i) {
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_GENERATOR_TEST, nullptr, 0, 0);
    }
    end = std::chrono::steady_clock::now() + velm_test::scaled(5s);
    while (gListenerCalls.load() < 10 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    NorvIpcSvc_DestroyInternalEventListener(&record);
    EXPECT_EQ(gListenerCalls.load(), 10) << "a listener of an earlier round still ran";
}

}  // namespace
