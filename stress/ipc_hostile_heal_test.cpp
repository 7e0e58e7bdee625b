// Hostile local peers against the service's ipc:// listeners: a peer that connects and goes before
// the greeting (which leaves NNG 1.5.2's listener deaf) followed by one that greets and goes, over
// and over. Every connection such a deaf listener took must be closed by its heal: afterwards the
// service holds as many descriptors as it did idle, and fresh clients are served, also when the
// service is starved of CPU (its threads confined to one CPU with spinning threads). And a service
// that has run out of descriptors altogether serves again once the peers are gone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "counting_log.hpp"
#include "nng_guard.hpp"
#include "starved_cpu.hpp"
#include "stress_scale.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"
#include "velm_ipc_client.h"
#include "velm_test/event_count.hpp"
#include "velm_test/subprocess.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ipc_test::NngSocket;
using ipc_test::RawPeer;
using Clock = std::chrono::steady_clock;

// One round of the attack: a peer gone before the greeting, then one that greets and goes.
void attack_round(const std::string& url) {
    { RawPeer gone(url); }
    RawPeer greeter(url);
    if (greeter.ok() && greeter.await_greeting(velm_test::scaled(2s))) {
        greeter.send(ipc_test::greeting(ipc_test::kProtoReq0));
    }
}

// A fresh raw client's echo within `deadline`: "" or what went wrong.
std::string fresh_call(const std::string& url, std::chrono::milliseconds deadline) {
    NngSocket sock(NngSocket::Kind::req);
    ipc_test::quick_reconnect(sock);
    if (sock.dial(url) != 0) {
        return url + ": cannot dial";
    }
    return ipc_test::echo_on(sock, deadline);
}

// The attack of many rounds against a service whose every descriptor a heal leaves must be closed
// again; with the service starved of CPU (starved) its threads, NNG's among them, run late.
void AllClosedByTheHeals(bool starved) {
    std::optional<stress::StarvedCpu> starve;
    if (starved) {
        starve.emplace();
        ASSERT_TRUE(starve->on()) << "the process cannot be confined to one CPU";
    }
    ipc_test::ServiceFixture svc;
    svc.configure(ipc_test::Transport::ipc);
    ASSERT_EQ(svc.start(4), NORV_STATUS_OK);
    const std::string url = svc.sync_url();
    ASSERT_EQ(fresh_call(url, velm_test::scaled(2s)), "");
    ASSERT_EQ(fresh_call(svc.async_url(), velm_test::scaled(2s)), "");
    const std::size_t idle = stress::settled_fd_count();

    const std::uint64_t heals_before = stress::CountingLog::count({"stopped accepting"});
    // starved, the attack is slower: half the rounds keep the run as long
    const long rounds = stress::scaled_count(starved ? 2500 : 5000, 1000);
    std::size_t most = idle;
    const auto t0 = Clock::now();
    for (long i = 0; i < rounds; ++i) {
        attack_round(i % 2 == 0 ? url : svc.async_url());
        if (i % 250 == 0) {
            // a good client now and then, as in real use: it is what lets a heal be seen
            EXPECT_EQ(fresh_call(i % 500 == 0 ? url : svc.async_url(), velm_test::scaled(2s)), "")
                << "round " << i;
            most = std::max(most, velm_test::open_fd_count());
        }
    }
    const double attack_s = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(fresh_call(url, velm_test::scaled(2s)), "");
    EXPECT_EQ(fresh_call(svc.async_url(), velm_test::scaled(2s)), "");
    const auto t1 = Clock::now();
    const std::string left = stress::fds_back_to(idle, velm_test::scaled(10s));
    const double settle_s = std::chrono::duration<double>(Clock::now() - t1).count();
    std::printf(
        "[ hostile ]%s %ld rounds in %.1f s, %llu heals; descriptors idle %zu, most seen %zu, "
        "back to idle %.1f s after the attack%s\n",
        starved ? " starved:" : "", rounds, attack_s,
        static_cast<unsigned long long>(stress::CountingLog::count({"stopped accepting"}) -
                                        heals_before),
        idle, most, settle_s, left.empty() ? "" : " (never)");
    EXPECT_EQ(left, "") << "descriptors the heals left open";
    EXPECT_EQ(fresh_call(url, velm_test::scaled(2s)), "");
}

TEST(IpcHostile, ADeafListenersConnectionsAreAllClosedByItsHeal) {
    SKIP_WITHOUT_NNG_GUARD();
    AllClosedByTheHeals(false);
}

TEST(IpcHostile, ADeafListenersConnectionsAreAllClosedByItsHealOnAStarvedCpu) {
    SKIP_WITHOUT_NNG_GUARD();
    AllClosedByTheHeals(true);
}

// Descriptors process `pid` holds; -1 when they cannot be listed.
int descriptors_of(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (const dirent* e = ::readdir(dir)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return n;
}

// The example service in a process of its own whose descriptor limit is low, so that the attack
// takes it to that limit quickly: once the peers are gone, a fresh client is served again, and the
// service said once that it ran out.
TEST(IpcHostile, AServiceOutOfDescriptorsServesAgainOncePeersGo) {
    SKIP_WITHOUT_NNG_GUARD();
    velm_test::TempDir dir;
    const std::string sync = "ipc://" + dir.file("sync");
    const std::string async = "ipc://" + dir.file("async");
    velm_test::Subprocess svc({NORV_IPC_EXAMPLE_PATH, "--sync", sync, "--async", async, "--pub",
                               "ipc://" + dir.file("pub")});
    constexpr rlim_t kLimit = 128;
    const rlimit limit{kLimit, kLimit};
    ASSERT_EQ(::prlimit(svc.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::string wrong = "not started";
    for (int i = 0; i < 50 && !wrong.empty(); ++i) {
        wrong = fresh_call(sync, velm_test::scaled(200ms));
    }
    ASSERT_EQ(wrong, "") << svc.Err();
    const int idle = descriptors_of(svc.Pid());

    // Until the service holds all it may (a few short of the limit: NNG gives a connection up when
    // it cannot take the descriptors that go with it), and a little longer; bounded in rounds and
    // time.
    const int full = static_cast<int>(kLimit) - 4;
    const auto end = Clock::now() + velm_test::scaled(20s);
    long rounds = 0;
    for (long beyond = 0; beyond < 20 && rounds < 20000 && Clock::now() < end; ++rounds) {
        attack_round(sync);
        beyond += descriptors_of(svc.Pid()) >= full ? 1 : 0;
        (void)svc.WaitForOutput("\x01", 0ms);  // keeps its output flowing
    }
    const int most = descriptors_of(svc.Pid());
    ASSERT_GE(most, full) << "the attack never took it to its limit";

    const auto t0 = Clock::now();
    wrong = fresh_call(sync, velm_test::scaled(10s));
    const auto served_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(fresh_call(async, velm_test::scaled(5s)), "");
    std::printf(
        "[ hostile ] limit %d: idle %d, %ld rounds to the limit, a fresh call served "
        "%lld ms after the attack\n",
        static_cast<int>(kLimit), idle, rounds, static_cast<long long>(served_ms));
    svc.Signal(SIGTERM);
    svc.Wait(velm_test::scaled(10s));
    const std::string& out = svc.Out() + svc.Err();
    std::size_t said = 0;
    for (std::size_t at = out.find("Out of descriptors"); at != std::string::npos;
         at = out.find("Out of descriptors", at + 1)) {
        ++said;
    }
    std::printf("[ hostile ] the service said %zu time(s) that it ran out of descriptors\n", said);
    for (std::size_t at = out.find("Out of descriptors"); at != std::string::npos;
         at = out.find("Out of descriptors", at + 1)) {
        std::printf("[ hostile ]   %s\n", out.substr(at, out.find('\n', at) - at).c_str());
    }
    EXPECT_GE(said, 1u) << out.substr(0, 4000);
    // One line each time a listener runs out: natively the attack takes the service there once; a
    // slow build's longer attack may take it there again while it recovers, never in a flood.
    EXPECT_LE(said, 3u) << out;
}

}  // namespace

namespace {

// Calls of the library's own client started right after a peer deafened the listener they go
// to: each is answered (a request the deaf listener took unread is answered "not delivered" at
// the heal and sent again), within the bound, on sync and async, ipc:// and tcp://.
struct CallResult {
    norv_statusCode_t status = NORV_STATUS_ERROR;
    std::chrono::milliseconds took{0};
};

CallResult fresh_library_call(const std::string& url, bool async) {
    CallResult r;
    const auto t0 = Clock::now();
    NorvIpcClient* client = nullptr;
    if ((r.status = NorvIpcClient_Open(url.c_str(), &client)) != NORV_STATUS_OK) {
        return r;
    }
    NorvIpcClient_SetTimeout(client, static_cast<int32_t>(velm_test::scaled(5s).count()));
    const std::uint8_t data[] = {1, 2, 3, 4};
    if (!async) {
        std::uint8_t answer_status = 0;
        std::uint8_t* answer = nullptr;
        std::uint32_t answer_len = 0;
        r.status = NorvIpcClient_Call(client, ipc_test::kEcho, data, sizeof(data), &answer_status,
                                      &answer, &answer_len);
        if (r.status == NORV_STATUS_OK && (answer_len != sizeof(data) || answer_status != 0)) {
            r.status = NORV_STATUS_IPC_EPROTO;
        }
        NorvIpcClient_FreeAnswer(answer);
    } else {
        velm_test::EventCount done;
        struct Out {
            norv_statusCode_t status;
            std::uint32_t len;
            velm_test::EventCount* done;
        } out{NORV_STATUS_ERROR, 0, &done};
        r.status = NorvIpcClient_CallAsync(
            client, ipc_test::kEcho, data, sizeof(data),
            [](norv_statusCode_t status, std::uint8_t, std::uint8_t* answer, std::uint32_t len,
               void* arg) {
                auto* o = static_cast<Out*>(arg);
                o->status = status;
                o->len = len;
                NorvIpcClient_FreeAnswer(answer);
                o->done->add();
            },
            &out);
        if (r.status == NORV_STATUS_OK) {
            // the client's own time-out ends the call well before this
            EXPECT_TRUE(done.wait_for(1, velm_test::scaled(10s)));
            r.status = out.status == NORV_STATUS_OK && out.len != sizeof(data)
                           ? NORV_STATUS_IPC_EPROTO
                           : out.status;
        }
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    NorvIpcClient_Close(client);
    return r;
}

void deafen(const std::string& url) {
    for (int i = 0; i < 3; ++i) {
        RawPeer gone(url);
    }
}

class IpcHostileCalls : public ::testing::TestWithParam<ipc_test::Transport> {};

TEST_P(IpcHostileCalls, EveryCallStartedFromTheDeafeningOnIsAnswered) {
    SKIP_WITHOUT_NNG_GUARD();
    ipc_test::ServiceFixture svc;
    svc.configure(GetParam());
    ASSERT_EQ(svc.start(4), NORV_STATUS_OK);
    constexpr int kRounds = 20;
    const std::uint64_t heals_before = stress::CountingLog::count({"stopped accepting"});
    std::chrono::milliseconds worst{0};
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        deafen(svc.sync_url());
        deafen(svc.async_url());
        CallResult sync_result;
        std::thread sync_call([&] { sync_result = fresh_library_call(svc.sync_url(), false); });
        const CallResult async_result = fresh_library_call(svc.async_url(), true);
        sync_call.join();
        for (const CallResult* r : {&std::as_const(sync_result), &async_result}) {
            lost += r->status != NORV_STATUS_OK ? 1 : 0;
            EXPECT_EQ(r->status, NORV_STATUS_OK)
                << "round " << round << (r == &sync_result ? " sync" : " async");
            worst = std::max(worst, r->took);
        }
    }
    std::printf("[ hostile ] %s: %d calls after a deafening, %d lost, %llu heals, worst %lld ms\n",
                GetParam() == ipc_test::Transport::ipc ? "ipc" : "tcp", 2 * kRounds, lost,
                static_cast<unsigned long long>(stress::CountingLog::count({"stopped accepting"}) -
                                                heals_before),
                static_cast<long long>(worst.count()));
    EXPECT_LE(worst, velm_test::scaled(800ms));
}

INSTANTIATE_TEST_SUITE_P(Transports, IpcHostileCalls,
                         ::testing::Values(ipc_test::Transport::ipc, ipc_test::Transport::tcp),
                         [](const auto& param_info) {
                             return param_info.param == ipc_test::Transport::ipc ? "ipc" : "tcp";
                         });

}  // namespace
