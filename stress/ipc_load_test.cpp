// Eight clients for a minute against the synchronous and the asynchronous reply socket (four
// workers): valid requests checked byte for byte, malformed ones (short, length mismatch, a
// payload claim above 1 MiB), unknown commands, and clients that vanish mid-request. Every valid
// request is answered correctly, every malformed one is refused, the service still answers
// afterwards, and once it is stopped the process holds no more descriptors or threads than before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "counting_log.hpp"
#include "internal/velm_ipc_log_limit.h"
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
using Clock = std::chrono::steady_clock;
using ipc_test::frame_header;
using ipc_test::greeting;
using ipc_test::kProtoPub0;
using ipc_test::kProtoReq0;
using ipc_test::RawPeer;
using ipc_test::request_frame;

constexpr int kClients = 8;
constexpr std::uint8_t kWorkers = 4;
constexpr std::size_t kMaxPayload = 8 * 1024;
constexpr std::uint32_t kMaxClaim = 0x100000;  // the largest payload a request may carry
// Larger than the largest message either reply socket accepts: its pipe is dropped.
constexpr std::size_t kOversizedBody = 8 + kMaxClaim + 8192;
constexpr long kMaxIterations = 50'000'000;  // per client; the clock ends a run long before

// NNG 1.5.2 loses a reply whose peer is gone by the time the reply goes out: it is never freed
// (a plain NNG echo server leaks the same way). LeakSanitizer reports that at exit, so under it
// the vanishing peers break off before their request is whole, and the leak check stays strict
// for everything else.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGonePeersLeakReplies = true;
#else
constexpr bool kGonePeersLeakReplies = false;
#endif

// What the service logs when it drops a request unanswered.
const std::vector<std::string> kRefusals = {"Invalid message size", "Message size mismatch",
                                            "Received NULL buffer", "nng msg body empty"};

// Commands without a handler: free values of the table's range, and values above it.
constexpr std::uint8_t kUnknownCommands[] = {0, 4, 5, 28, 34, 43, 55, 63, 64, 100, 200, 255};

struct Tally {
    std::uint64_t valid_sent = 0;
    std::uint64_t valid_checked = 0;
    std::uint64_t short_sent = 0;
    std::uint64_t mismatch_sent = 0;
    std::uint64_t claim_sent = 0;
    std::uint64_t unknown_sent = 0;
    std::uint64_t unknown_checked = 0;
    std::uint64_t vanished_after_request = 0;
    std::uint64_t vanished_in_exchange = 0;
    std::uint64_t oversized_bodies = 0;
    std::uint64_t failures = 0;
    std::string first_failure;

    std::uint64_t dropped_sent() const { return short_sent + mismatch_sent + claim_sent; }
    void fail(const std::string& what) {
        if (failures++ == 0) {
            first_failure = what;
        }
    }
    Tally& operator+=(const Tally& o) {
        valid_sent += o.valid_sent;
        valid_checked += o.valid_checked;
        short_sent += o.short_sent;
        mismatch_sent += o.mismatch_sent;
        claim_sent += o.claim_sent;
        unknown_sent += o.unknown_sent;
        unknown_checked += o.unknown_checked;
        vanished_after_request += o.vanished_after_request;
        vanished_in_exchange += o.vanished_in_exchange;
        oversized_bodies += o.oversized_bodies;
        if (failures == 0 && o.failures != 0) {
            first_failure = o.first_failure;
        }
        failures += o.failures;
        return *this;
    }
};

// Checks one reply against what it must be; "" when right, else what is wrong.
std::string check_reply(const std::pair<int, Bytes>& got, std::uint8_t cmd, std::uint8_t status,
                        const Bytes& payload) {
    if (got.first != 0) {
        return std::string("no reply: ") + nng_strerror(got.first);
    }
    const ipc_test::Reply r = ipc_test::parse_reply(got.second);
    if (r.rv != 0) {
        return "reply of " + std::to_string(got.second.size()) + " bytes";
    }
    if (r.cmd != cmd || r.status != status || r.buf_len != payload.size() || r.payload != payload) {
        return "reply cmd " + std::to_string(r.cmd) + " status " + std::to_string(r.status) +
               " len " + std::to_string(r.buf_len) + "/" + std::to_string(r.payload.size()) +
               ", wanted cmd " + std::to_string(cmd) + " status " + std::to_string(status) +
               " len " + std::to_string(payload.size()) +
               (r.buf_len == payload.size() ? " (payload differs)" : "");
    }
    return "";
}

// Starts the clients together once each is connected, and tells them when to end.
class Gate {
  public:
    explicit Gate(int clients) : mWaiting(clients) {}
    // A client is connected; returns the end of the run (waits for the others first).
    Clock::time_point ready() {
        std::unique_lock<std::mutex> lock(mLock);
        --mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen; });
        return mEnd;
    }
    // Waits until every client is connected, then opens for `duration`; false on time-out (the
    // run is then opened anyway, ending at once, so that the clients finish).
    bool open(std::chrono::milliseconds duration, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        const bool all = mChanged.wait_for(lock, timeout, [this] { return mWaiting == 0; });
        mStarted = Clock::now();
        mEnd = all ? mStarted + duration : mStarted;
        mOpen = true;
        mChanged.notify_all();
        return all;
    }
    Clock::time_point started() const { return mStarted; }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mWaiting;
    bool mOpen = false;
    Clock::time_point mStarted;
    Clock::time_point mEnd;
};

class LoadClient {
  public:
    LoadClient(int id, std::string sync_url, std::string async_url)
        : mId(id),
          mUrls{std::move(sync_url), std::move(async_url)},
          mRng(0x5eed0000u + static_cast<unsigned>(id)),
          mSockets{NngSocket(NngSocket::Kind::req), NngSocket(NngSocket::Kind::req)} {}

    Tally run(Gate& gate) {
        // Connected and answered once on both sockets before the run starts.
        bool connected = true;
        for (int s = 0; s < 2 && connected; ++s) {
            if (!mSockets[s].ok() || mSockets[s].dial(mUrls[s]) != 0) {
                mTally.fail("client " + std::to_string(mId) + " cannot dial " + mUrls[s]);
                connected = false;
            } else {
                const std::uint64_t failures = mTally.failures;
                valid(s);
                connected = mTally.failures == failures;
            }
        }
        const Clock::time_point end = gate.ready();
        for (long i = 0; connected && i < kMaxIterations && Clock::now() < end; ++i) {
            const int s = static_cast<int>(mRng() % 2);
            const unsigned roll = mRng() % 1000;
            if (roll < 780) {
                valid(s);
            } else if (roll < 880) {
                dropped(s);
                valid(s);  // behind it on the same connection: it has reached the service
            } else if (roll < 930) {
                unknown(s);
            } else if (roll < 998) {
                vanish(s);
            } else {
                vanish_oversized(s);
            }
        }
        return mTally;
    }

  private:
    static const char* name(int s) { return s == 0 ? "sync" : "async"; }

    Bytes random_bytes(std::size_t size) {
        Bytes out(size);
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(mRng());
        }
        return out;
    }
    Bytes random_payload() {
        const unsigned kind = mRng() % 16;
        const std::size_t size = kind == 0  ? 0
                                 : kind < 9 ? 1 + mRng() % 256
                                            : mRng() % (kMaxPayload + 1);
        return random_bytes(size);
    }

    void exchange(int s, const Bytes& request, std::uint8_t cmd, std::uint8_t status,
                  const Bytes& payload, std::uint64_t* checked) {
        const int rv = mSockets[s].send(request);
        if (rv != 0) {
            mTally.fail(std::string(name(s)) + " send: " + nng_strerror(rv));
            return;
        }
        const std::string wrong = check_reply(mSockets[s].recv(), cmd, status, payload);
        if (!wrong.empty()) {
            mTally.fail(std::string(name(s)) + " cmd " + std::to_string(cmd) + ": " + wrong);
            return;
        }
        ++*checked;
    }

    void valid(int s) {
        const Bytes payload = random_payload();
        ++mTally.valid_sent;
        exchange(s, ipc_test::make_request(ipc_test::kEcho, payload), ipc_test::kEcho,
                 NORV_STATUS_OK, payload, &mTally.valid_checked);
    }

    // A request the service must drop without an answer.
    void dropped(int s) {
        Bytes request;
        std::uint64_t* counter = nullptr;
        switch (mRng() % 3) {
            case 0:  // shorter than a header, down to nothing at all
                request = random_bytes(mRng() % 8);
                counter = &mTally.short_sent;
                break;
            case 1: {  // the header's length disagrees with what follows, by a little or a lot
                Bytes payload = random_payload();
                request = ipc_test::make_request(ipc_test::kEcho, payload);
                const std::uint32_t actual = static_cast<std::uint32_t>(payload.size());
                std::uint32_t claim = actual;
                while (claim == actual) {
                    claim = mRng() % 2 == 0 ? static_cast<std::uint32_t>(mRng() % (kMaxPayload + 2))
                                            : actual + 1 + mRng() % 64;
                }
                std::memcpy(request.data() + 4, &claim, sizeof(claim));
                counter = &mTally.mismatch_sent;
                break;
            }
            default: {  // a payload claim above 1 MiB, up to the whole 32-bit range
                static constexpr std::uint32_t kClaims[] = {kMaxClaim + 1, 0x7fffffffu, 0xfffffff8u,
                                                            0xffffffffu};
                request = ipc_test::make_request(ipc_test::kEcho, random_bytes(mRng() % 64));
                const std::uint32_t claim = kClaims[mRng() % 4];
                std::memcpy(request.data() + 4, &claim, sizeof(claim));
                counter = &mTally.claim_sent;
                break;
            }
        }
        const int rv = mSockets[s].send(request);
        if (rv != 0) {
            mTally.fail(std::string(name(s)) + " send of a malformed request: " + nng_strerror(rv));
            return;
        }
        ++*counter;
    }

    void unknown(int s) {
        const std::uint8_t cmd = kUnknownCommands[mRng() % std::size(kUnknownCommands)];
        ++mTally.unknown_sent;
        exchange(s, ipc_test::make_request(cmd, random_bytes(mRng() % 64)), cmd, NORV_STATUS_ERROR,
                 Bytes(), &mTally.unknown_checked);
    }

    // A client gone mid-request: a bare connection broken off somewhere in the exchange, half the
    // time right after a whole valid request. (Closing an NNG socket with a request outstanding
    // can hang inside NNG 1.5.2 itself, so the clients that vanish are bare connections.)
    void vanish(int s) {
        RawPeer peer(mUrls[s]);
        if (!peer.ok() || !peer.await_greeting(velm_test::scaled(5s))) {
            mTally.fail(std::string(name(s)) + ": a bare peer got no greeting");
            return;
        }
        Bytes bytes = greeting(kProtoReq0);
        const unsigned kind = mRng() % (kGonePeersLeakReplies ? 5 : 10);
        switch (kind) {
            case 0:  // nothing of its own
                bytes.clear();
                break;
            case 1:  // half a greeting
                bytes.resize(4);
                break;
            case 2:  // a peer of the wrong protocol
                bytes = greeting(kProtoPub0);
                break;
            case 3:  // a frame that claims a terabyte
                append(bytes, frame_header(1ull << 40));
                break;
            case 4:  // a frame cut short
                append(bytes, frame_header(64));
                bytes.insert(bytes.end(), 10, 0x11);
                break;
            default:  // a whole valid request, its answer never awaited
                append(bytes, request_frame(mRng(), ipc_test::make_request(ipc_test::kEcho,
                                                                           random_payload())));
                break;
        }
        peer.send(bytes);
        peer.close();
        ++(kind >= 5 ? mTally.vanished_after_request : mTally.vanished_in_exchange);
    }

    // A request larger than either reply socket accepts: its connection is dropped at the
    // frame's length, and the client is gone before sending all of it.
    void vanish_oversized(int s) {
        RawPeer peer(mUrls[s]);
        if (!peer.ok() || !peer.await_greeting(velm_test::scaled(5s))) {
            mTally.fail(std::string(name(s)) + ": a bare peer got no greeting");
            return;
        }
        Bytes bytes = greeting(kProtoReq0);
        append(bytes, frame_header(4 + kOversizedBody));
        append(bytes, Bytes{0x80, 0, 0, 1});
        append(bytes, ipc_test::make_request(ipc_test::kEcho, Bytes(4096, 0x5a)));
        const std::uint32_t claim = static_cast<std::uint32_t>(kOversizedBody - 8);
        std::memcpy(bytes.data() + bytes.size() - 4096 - 4, &claim, sizeof(claim));
        peer.send(bytes);
        peer.close();
        ++mTally.oversized_bodies;
    }

    static void append(Bytes& to, const Bytes& more) {
        to.insert(to.end(), more.begin(), more.end());
    }

    int mId;
    std::string mUrls[2];
    std::mt19937 mRng;
    NngSocket mSockets[2];
    Tally mTally;
};

// One echo over each socket; "" when both answered right.
std::string answers(const ipc_test::ServiceFixture& svc, std::size_t size) {
    const Bytes payload = ipc_test::pattern(size, 7);
    for (const std::string& url : {svc.sync_url(), svc.async_url()}) {
        NngSocket sock(NngSocket::Kind::req);
        if (sock.dial(url) != 0 ||
            sock.send(ipc_test::make_request(ipc_test::kEcho, payload)) != 0) {
            return url + ": cannot send";
        }
        const std::string wrong =
            check_reply(sock.recv(), ipc_test::kEcho, NORV_STATUS_OK, payload);
        if (!wrong.empty()) {
            return url + ": " + wrong;
        }
    }
    return "";
}

TEST(IpcLoad, EightClientsOnBothSocketsWithMalformedAndVanishingClients) {
    // NNG starts threads and opens descriptors of its own at first use and keeps them: count
    // from after one whole start, exchange and stop.
    {
        ipc_test::ServiceFixture warm;
        warm.configure(ipc_test::Transport::ipc);
        ASSERT_EQ(warm.start(kWorkers), NORV_STATUS_OK);
        ASSERT_EQ(answers(warm, 100), "");
        ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    }
    const std::size_t fds_before = stress::settled_fd_count();
    const std::size_t threads_before = stress::settled_thread_count();
    const std::uint64_t refusals_before = stress::CountingLog::count(kRefusals);
    const std::uint64_t heals_before = stress::CountingLog::count({"stopped accepting"});

    const auto duration = std::chrono::milliseconds(stress::scaled_count(60'000, 3'000));
    Tally total;
    std::size_t fds_during = 0;
    std::size_t threads_during = 0;
    {
        ipc_test::ServiceFixture svc;
        svc.configure(ipc_test::Transport::ipc);
        ASSERT_EQ(svc.start(kWorkers), NORV_STATUS_OK);

        Gate gate(kClients);
        std::vector<Tally> tallies(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back(
                [&, i] { tallies[i] = LoadClient(i, svc.sync_url(), svc.async_url()).run(gate); });
        }
        EXPECT_TRUE(gate.open(duration, velm_test::scaled(10s))) << "clients did not connect";
        for (auto& t : clients) {
            t.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - gate.started()).count();
        for (const auto& t : tallies) {
            total += t;
        }

        EXPECT_EQ(total.failures, 0u) << "first: " << total.first_failure;
        EXPECT_EQ(total.valid_checked, total.valid_sent);
        EXPECT_EQ(total.unknown_checked, total.unknown_sent);
        EXPECT_GT(total.valid_checked, 0u);
        EXPECT_GT(total.dropped_sent(), 0u);
        EXPECT_GT(total.vanished_after_request + total.vanished_in_exchange, 0u);
        // Each malformed request went ahead of a valid one on its connection, so each has
        // reached the service and was dropped there. Their error lines are bounded per listening
        // socket: a burst, then (the flood going on) one summary a minute and no line of its own.
        const std::uint64_t refusal_lines = stress::CountingLog::count(kRefusals) - refusals_before;
        const std::uint64_t bursts = 2 + static_cast<std::uint64_t>(duration / 60s);
        EXPECT_LE(refusal_lines, 2u * NORV_IPC_LOG_LIMIT_BURST * bursts)
            << "of " << total.dropped_sent() << " malformed requests";
        EXPECT_EQ(answers(svc, kMaxPayload), "") << "after the load";

        fds_during = velm_test::open_fd_count();
        threads_during = velm_test::thread_count();
        EXPECT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);

        const std::uint64_t malformed = total.dropped_sent() + total.unknown_sent;
        const std::uint64_t vanished =
            total.vanished_after_request + total.vanished_in_exchange + total.oversized_bodies;
        std::printf(
            "[ load ] %.1f s, %d clients, %u workers, scale %.2f\n"
            "[ load ] requests sent %" PRIu64 "; valid %" PRIu64 ", answered and checked %" PRIu64
            " (%.0f/s)\n"
            "[ load ] malformed %" PRIu64 ": short %" PRIu64 ", length mismatch %" PRIu64
            ", claim above 1 MiB %" PRIu64 " (all refused unanswered, %" PRIu64
            " error lines), unknown command %" PRIu64 " (answered with status 1: %" PRIu64
            ")\n"
            "[ load ] vanished clients %" PRIu64 ": right after a whole request %" PRIu64
            ", inside the greeting or a frame %" PRIu64 ", with an oversized body %" PRIu64 "\n",
            seconds, kClients, kWorkers, stress::scale(), total.valid_sent + malformed + vanished,
            total.valid_sent, total.valid_checked,
            static_cast<double>(total.valid_checked) / seconds, malformed, total.short_sent,
            total.mismatch_sent, total.claim_sent, refusal_lines, total.unknown_sent,
            total.unknown_checked, vanished, total.vanished_after_request,
            total.vanished_in_exchange, total.oversized_bodies);
    }
    std::size_t fds_after = 0;
    std::size_t threads_after = 0;
    EXPECT_TRUE(stress::wait_for_counts(fds_before, threads_before, velm_test::scaled(10s),
                                        &fds_after, &threads_after));
    EXPECT_EQ(fds_after, fds_before);
    EXPECT_EQ(threads_after, threads_before);
    std::printf("[ load ] listeners re-created as deaf: %" PRIu64
                "\n"
                "[ load ] descriptors %zu before start, %zu under load, %zu after stop\n"
                "[ load ] threads %zu before start, %zu under load (clients gone), %zu after stop\n"
                "[ load ] service errors and warnings logged:\n%s",
                stress::CountingLog::count({"stopped accepting"}) - heals_before, fds_before,
                fds_during, fds_after, threads_before, threads_during, threads_after,
                stress::CountingLog::problems().c_str());
    RecordProperty("valid_checked", std::to_string(total.valid_checked));
    RecordProperty("malformed_sent", std::to_string(total.dropped_sent() + total.unknown_sent));
    RecordProperty("vanished_clients",
                   std::to_string(total.vanished_after_request + total.vanished_in_exchange +
                                  total.oversized_bodies));
}

}  // namespace
