// A minute of everything at once (scaled by VELM_STRESS_SCALE): well-behaved clients checking
// every answer byte for byte, slow handlers, peers vanishing at random points of the greeting, a
// second instance trying the same URLs, and a peer that never reads its answers. Meanwhile a
// watcher brings a new client to a random listening URL every 100 ms and notes how long it took to
// be served: no listener may stay deaf for more than a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "counting_log.hpp"
#include "nng_guard.hpp"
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
using ipc_test::quick_reconnect;
using Clock = std::chrono::steady_clock;

struct Figures {
    std::atomic<std::uint64_t> valid_sent{0};
    std::atomic<std::uint64_t> valid_ok{0};
    std::atomic<std::uint64_t> wrong{0};
    std::atomic<std::uint64_t> slow_sent{0};
    std::atomic<std::uint64_t> slow_ok{0};
    std::atomic<std::uint64_t> vanished{0};
    std::atomic<std::uint64_t> second_tries{0};
    std::atomic<std::uint64_t> second_refused{0};
    std::atomic<std::uint64_t> unread_sent{0};
    std::atomic<std::uint64_t> probes{0};
    std::atomic<std::int64_t> worst_new_client_ms{0};
};

// On NNG 1.5.2 this once hung in about half the runs: closing a reply-socket connection while a
// request arrived on it (a deaf listener re-created under load) left NNG's one reaper thread
// waiting for ever, and every later nng_close with it. Listeners are now emptied of their
// connections from our side before NNG closes them, which keeps that path off.
TEST(IpcSoak, EverythingAtOnceForAMinute) {
    SKIP_WITHOUT_NNG_GUARD();
    ipc_test::gHook = [](const Bytes& in) {
        std::this_thread::sleep_for(std::chrono::milliseconds(in.empty() ? 100 : in[0]));
        return NORV_STATUS_OK;
    };
    // Answers the non-reading peer never takes cost a worker this long each.
    NorvIpcSvc_SetSendTimeout(500);
    ipc_test::ServiceFixture svc;
    svc.configure(ipc_test::Transport::ipc);
    ASSERT_EQ(svc.start(4), NORV_STATUS_OK);
    const std::vector<std::string> reply_urls = {svc.sync_url(), svc.async_url()};
    const std::vector<std::string> all_urls = {svc.sync_url(), svc.async_url(), svc.pub_url(0)};
    const auto duration = std::chrono::milliseconds(stress::scaled_count(60'000, 3'000));
    const auto end = Clock::now() + duration;
    Figures f;
    std::vector<std::thread> threads;

    for (int id = 0; id < 4; ++id) {  // well-behaved clients
        threads.emplace_back([&, id] {
            std::mt19937 rng(0x50a0 + id);
            NngSocket socks[2] = {NngSocket(NngSocket::Kind::req), NngSocket(NngSocket::Kind::req)};
            for (int s = 0; s < 2; ++s) {
                quick_reconnect(socks[s]);
                socks[s].dial(reply_urls[s]);
            }
            while (Clock::now() < end) {
                NngSocket& sock = socks[rng() % 2];
                const Bytes payload =
                    ipc_test::pattern(rng() % 4096, static_cast<std::uint8_t>(rng()));
                ++f.valid_sent;
                if (sock.send(ipc_test::make_request(ipc_test::kEcho, payload)) != 0) {
                    ++f.wrong;
                    continue;
                }
                auto [rv, bytes] = sock.recv();
                const ipc_test::Reply r = ipc_test::parse_reply(bytes);
                if (rv == 0 && r.status == NORV_STATUS_OK && r.cmd == ipc_test::kEcho &&
                    r.payload == payload) {
                    ++f.valid_ok;
                } else {
                    ++f.wrong;
                }
            }
        });
    }
    threads.emplace_back([&] {  // slow handlers on the async socket
        NngSocket sock(NngSocket::Kind::req);
        quick_reconnect(sock);
        sock.dial(svc.async_url());
        while (Clock::now() < end) {
            ++f.slow_sent;
            if (sock.send(ipc_test::make_request(ipc_test::kHook, Bytes{150})) == 0 &&
                sock.recv().first == 0) {
                ++f.slow_ok;
            }
        }
    });
    threads.emplace_back([&] {  // peers vanishing before, inside or right after the greeting
        std::mt19937 rng(0x6a11);
        while (Clock::now() < end) {
            ipc_test::RawPeer peer(all_urls[rng() % all_urls.size()]);
            switch (rng() % 3) {
                case 0:
                    break;
                case 1:
                    peer.send(Bytes{0, 'S'});
                    break;
                default:
                    peer.await_greeting(velm_test::scaled(1s));
                    peer.send(ipc_test::greeting(ipc_test::kProtoReq0));
                    break;
            }
            ++f.vanished;
            std::this_thread::sleep_for(20ms);
        }
    });
    threads.emplace_back([&] {  // a second instance trying the same URLs
        std::mt19937 rng(0x5ec0);
        while (Clock::now() < end) {
            const std::size_t i = rng() % all_urls.size();
            NngSocket other(i == 2 ? NngSocket::Kind::pub : NngSocket::Kind::rep);
            ++f.second_tries;
            f.second_refused += other.listen(all_urls[i]) == NNG_EADDRINUSE ? 1 : 0;
            other.close();
            std::this_thread::sleep_for(500ms);
        }
    });
    threads.emplace_back([&] {  // a peer that sends large requests and never reads
        const Bytes big = ipc_test::make_request(ipc_test::kEcho, Bytes(256 * 1024, 0x77));
        while (Clock::now() < end) {
            ipc_test::RawPeer peer(svc.async_url());
            peer.set_send_timeout(velm_test::scaled(1s));
            if (peer.await_greeting(velm_test::scaled(1s))) {
                peer.send(ipc_test::greeting(ipc_test::kProtoReq0));
                for (std::uint32_t id = 1; id <= 4; ++id) {
                    peer.send(ipc_test::request_frame(id, big));
                    ++f.unread_sent;
                }
            }
            const auto hold = Clock::now() + 3s;
            while (Clock::now() < std::min(hold, end)) {
                std::this_thread::sleep_for(50ms);
            }
        }
    });
    threads.emplace_back([&] {  // a new client every 100 ms: how long until it is served?
        std::mt19937 rng(0x9e7);
        const Bytes payload{1, 2, 3};
        while (Clock::now() < end) {
            NngSocket sock(NngSocket::Kind::req);
            quick_reconnect(sock);
            sock.set_recv_timeout(velm_test::scaled(5s));
            const auto t0 = Clock::now();
            sock.dial(reply_urls[rng() % 2]);
            if (sock.send(ipc_test::make_request(ipc_test::kEcho, payload)) == 0) {
                sock.recv();
            }
            const std::int64_t ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            std::int64_t worst = f.worst_new_client_ms.load();
            while (ms > worst && !f.worst_new_client_ms.compare_exchange_weak(worst, ms)) {
            }
            ++f.probes;
            std::this_thread::sleep_for(100ms);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(f.wrong.load(), 0u);
    EXPECT_EQ(f.valid_ok.load(), f.valid_sent.load());
    EXPECT_GT(f.valid_ok.load(), 0u);
    EXPECT_GT(f.slow_ok.load(), 0u);
    EXPECT_EQ(f.second_refused.load(), f.second_tries.load());
    EXPECT_LE(f.worst_new_client_ms.load(), velm_test::scaled(1s).count())
        << "a listener stayed deaf too long";
    std::printf(
        "[ soak ] %.0f s, scale %.2f: valid requests %" PRIu64 ", answered byte for byte %" PRIu64
        ", wrong or missing %" PRIu64
        "\n"
        "[ soak ] slow requests %" PRIu64 " (answered %" PRIu64 "), vanished peers %" PRIu64
        ", second-instance tries %" PRIu64 " (refused %" PRIu64 "), unread large requests %" PRIu64
        "\n"
        "[ soak ] new clients %" PRIu64
        ", slowest served after %lld ms; listeners re-created %" PRIu64 "\n",
        std::chrono::duration<double>(duration).count(), stress::scale(), f.valid_sent.load(),
        f.valid_ok.load(), f.wrong.load(), f.slow_sent.load(), f.slow_ok.load(), f.vanished.load(),
        f.second_tries.load(), f.second_refused.load(), f.unread_sent.load(), f.probes.load(),
        static_cast<long long>(f.worst_new_client_ms.load()),
        stress::CountingLog::count({"stopped accepting"}));
    ipc_test::gHook = nullptr;
    NorvIpcSvc_SetSendTimeout(NORV_IPC_SVC_DEFAULT_SEND_TIMEOUT_MS);
}

}  // namespace
