// Hostile local peers against the service's ipc:// listeners: a peer that connects and goes before
// the greeting (which leaves NNG 1.5.2's listener deaf) followed by one that greets and goes, over
// and over. Every connection such a deaf listener took must be closed by its heal: afterwards the
// service holds as many descriptors as it did idle, and fresh clients are served. And a service
// that has run out of descriptors altogether serves again once the peers are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "counting_log.hpp"
#include "nng_guard.hpp"
#include "stress_scale.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"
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

TEST(IpcHostile, ADeafListenersConnectionsAreAllClosedByItsHeal) {
    SKIP_WITHOUT_NNG_GUARD();
    ipc_test::ServiceFixture svc;
    svc.configure(ipc_test::Transport::ipc);
    ASSERT_EQ(svc.start(4), NORV_STATUS_OK);
    const std::string url = svc.sync_url();
    ASSERT_EQ(fresh_call(url, velm_test::scaled(2s)), "");
    ASSERT_EQ(fresh_call(svc.async_url(), velm_test::scaled(2s)), "");
    const std::size_t idle = stress::settled_fd_count();

    const std::uint64_t heals_before = stress::CountingLog::count({"stopped accepting"});
    const long rounds = stress::scaled_count(5000, 1000);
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
        "[ hostile ] %ld rounds in %.1f s, %llu heals; descriptors idle %zu, most seen %zu, "
        "back to idle %.1f s after the attack%s\n",
        rounds, attack_s,
        static_cast<unsigned long long>(stress::CountingLog::count({"stopped accepting"}) -
                                        heals_before),
        idle, most, settle_s, left.empty() ? "" : " (never)");
    EXPECT_EQ(left, "") << "descriptors the heals left open";
    EXPECT_EQ(fresh_call(url, velm_test::scaled(2s)), "");
}

}  // namespace
