// What a hostile local peer may no longer do to the calling side and to the service's log: hold a
// client's Open or first call past the call's time-out (a peer that accepts and never greets, or
// greets and never answers), make a subscriber allocate a frame because it declares a huge length,
// or fill the log with the error lines of a flood of malformed requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_log.hpp"
#include "stress_scale.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"
#include "velm_ipc_client.h"
#include "velm_ipc_svc.h"
#include "velm_test/event_count.hpp"
#include "velm_test/subprocess.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipc_test::Bytes;
using velm_test::scaled;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The frame header of one message: the ipc transport's (type byte, 64-bit length) or the tcp
// transport's (the length alone).
Bytes frame_header(bool tcp, std::uint64_t length) {
    Bytes header = ipc_test::frame_header(length);
    if (tcp) {
        header.erase(header.begin());
    }
    return header;
}

// Takes every connection to a raw listener on a thread of its own and keeps it open until the
// end; with `greet`, answers it with a greeting of `protocol` and reads what comes, never more.
class SilentPeer {
  public:
    SilentPeer(const std::string& url, bool greet, std::uint16_t protocol)
        : mListener(url), mGreet(greet), mProtocol(protocol) {
        mThread = std::thread([this] { run(); });
    }
    ~SilentPeer() {
        mStop = true;
        mThread.join();
    }
    bool ok() const { return mListener.ok(); }
    const std::string& url() const { return mListener.url(); }

  private:
    void run() {
        std::vector<std::unique_ptr<ipc_test::RawPeer>> held;
        while (!mStop) {
            auto peer = std::make_unique<ipc_test::RawPeer>(mListener.accept(20ms));
            if (peer->ok()) {
                if (mGreet) {
                    peer->send(ipc_test::greeting(mProtocol));
                }
                held.push_back(std::move(peer));
            }
            for (auto& p : held) {
                (void)p->receives_within(0ms);  // the request goes unread by anyone but us
            }
        }
    }

    ipc_test::RawListener mListener;
    bool mGreet;
    std::uint16_t mProtocol;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A client's Open and its first call, synchronous or not, end within the call's time-out (and a
// little for Open's own wait) whatever a peer that never answers does before answering.
TEST(HostilePeerTest, SilentPeersHoldNeitherOpenNorTheFirstCallPastItsTimeOut) {
    velm_test::TempDir dir;
    const auto timeout = scaled(300ms);
    // Open waits for a local greeting for 25 ms at most; twice that, and as much again for the
    // call's own end and a loaded machine.
    const auto slack = scaled(100ms);
    struct Case {
        const char* name;
        std::string where;
        bool greet;
        bool async;
    } cases[] = {
        {"ipc, never greets, sync", "ipc://" + dir.file("ms"), false, false},
        {"ipc, never greets, async", "ipc://" + dir.file("ma"), false, true},
        {"ipc, greets, never answers, sync", "ipc://" + dir.file("ds"), true, false},
        {"ipc, greets, never answers, async", "ipc://" + dir.file("da"), true, true},
        {"tcp, never greets, sync", "tcp://127.0.0.1:0", false, false},
        {"tcp, never greets, async", "tcp://127.0.0.1:0", false, true},
        {"tcp, greets, never answers, sync", "tcp://127.0.0.1:0", true, false},
        {"tcp, greets, never answers, async", "tcp://127.0.0.1:0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentPeer peer(c.where, c.greet, ipc_test::kProtoRep0);
        ASSERT_TRUE(peer.ok());
        const auto start = Clock::now();
        NorvIpcClient* client = nullptr;
        ASSERT_EQ(NorvIpcClient_Open(peer.url().c_str(), &client), NORV_STATUS_OK);
        const auto opened = since(start);
        NorvIpcClient_SetTimeout(client, static_cast<std::int32_t>(timeout.count()));
        norv_statusCode_t status = NORV_STATUS_OK;
        if (c.async) {
            std::promise<norv_statusCode_t> done;
            ASSERT_EQ(NorvIpcClient_CallAsync(
                          client, ipc_test::kEcho, nullptr, 0,
                          [](norv_statusCode_t result, std::uint8_t, std::uint8_t* answer,
                             std::uint32_t, void* arg) {
                              NorvIpcClient_FreeAnswer(answer);
                              static_cast<std::promise<norv_statusCode_t>*>(arg)->set_value(result);
                          },
                          &done),
                      NORV_STATUS_OK);
            status = done.get_future().get();
        } else {
            std::uint8_t answer_status = 0;
            std::uint8_t* answer = nullptr;
            std::uint32_t len = 0;
            status = NorvIpcClient_Call(client, ipc_test::kEcho, nullptr, 0, &answer_status,
                                        &answer, &len);
            NorvIpcClient_FreeAnswer(answer);
        }
        const auto took = since(start);
        EXPECT_EQ(status, NORV_STATUS_TIMEOUT);
        EXPECT_LT(opened, slack);
        EXPECT_LT(took, timeout + slack);
        const auto closing = Clock::now();
        NorvIpcClient_Close(client);
        EXPECT_LT(since(closing), scaled(1s));  // a dial still waiting ends with the close
        std::printf("[ timing ] %s: Open %lld ms, Open and call %lld ms (time-out %lld ms)\n",
                    c.name, static_cast<long long>(opened.count()),
                    static_cast<long long>(took.count()), static_cast<long long>(timeout.count()));
    }
}

// A publisher whose first frame declares 1.5 GiB and sends data behind it: the subscriber drops
// the connection at the header instead of taking memory for the frame, comes back, and gets the
// next event. The peer's writes show how much the subscriber read before it let go.
TEST(HostilePeerTest, AnEventFrameDeclaringOneAndAHalfGiBIsRefusedWithoutTakingItsMemory) {
    velm_test::TempDir dir;
    constexpr std::uint64_t kDeclared = 3ull << 29;           // 1.5 GiB
    constexpr std::size_t kMostSent = std::size_t{64} << 20;  // what the peer tries to send of it
    for (const std::string& where :
         {"ipc://" + dir.file("huge"), std::string("tcp://127.0.0.1:0")}) {
        const bool tcp = where.rfind("tcp://", 0) == 0;
        SCOPED_TRACE(where);
        ipc_test::RawListener listener(where);
        ASSERT_TRUE(listener.ok());
        velm_test::EventCount events;
        std::atomic<std::uint32_t> last_len{0};
        struct Seen {
            velm_test::EventCount* events;
            std::atomic<std::uint32_t>* last_len;
        } seen{&events, &last_len};
        const long rss_before = stress::rss_kib();
        NorvIpcClient_Subscription* sub = nullptr;
        ASSERT_EQ(NorvIpcClient_Subscribe(
                      listener.url().c_str(), nullptr, 0,
                      [](NorvIpc_EventId, const std::uint8_t*, std::uint32_t len, void* arg) {
                          auto* s = static_cast<Seen*>(arg);
                          s->last_len->store(len);
                          s->events->add();
                      },
                      &seen, &sub),
                  NORV_STATUS_OK);
        const auto wait = scaled(10s);
        ipc_test::RawPeer first = listener.accept(wait);
        ASSERT_TRUE(first.ok());
        first.send(ipc_test::greeting(ipc_test::kProtoPub0));
        ASSERT_TRUE(first.await_greeting(wait));
        first.set_send_timeout(scaled(2s));
        first.send(frame_header(tcp, kDeclared));
        const Bytes chunk(std::size_t{1} << 20, 0x5a);
        std::size_t sent = 0;
        for (; sent < kMostSent; sent += chunk.size()) {
            if (!first.send(chunk)) {
                break;
            }
        }
        EXPECT_TRUE(first.closed_within(wait));
        const long grown_kib = stress::rss_kib() - rss_before;
        // Socket buffers take a few MiB at most; the frame itself would take all of kMostSent.
        EXPECT_LT(sent, kMostSent / 4);
        if (stress::kRssMeaningful) {
            EXPECT_LT(grown_kib, 16 * 1024);
        }
        std::printf(
            "[ memory ] %s: a frame declaring 1.5 GiB: %zu MiB of it taken before the "
            "connection was dropped, resident memory grew by %ld KiB\n",
            where.c_str(), sent >> 20, grown_kib);

        // The subscription dials anew; an event of the largest size it accepts gets through.
        ipc_test::RawPeer second = listener.accept(wait);
        ASSERT_TRUE(second.ok());
        second.send(ipc_test::greeting(ipc_test::kProtoPub0));
        ASSERT_TRUE(second.await_greeting(wait));
        const Bytes event = ipc_test::make_record(NORV_IPC_EVENT_TEST_1, 0,
                                                  Bytes(NORV_IPC_CLIENT_DEFAULT_EVENT_LIMIT, 7));
        second.send(frame_header(tcp, event.size()));
        second.send(event);
        EXPECT_TRUE(events.wait_for(1, wait));
        EXPECT_EQ(last_len.load(), NORV_IPC_CLIENT_DEFAULT_EVENT_LIMIT);
        NorvIpcClient_Unsubscribe(sub);
    }
}

// The same publisher against the norv-ipc program: it keeps listening with the memory it had, and
// a call of it with a short time-out against a peer that never greets ends within that time-out.
TEST(HostilePeerTest, NorvIpcTakesNoMemoryForAHugeFrameNorWaitsPastItsTimeOut) {
    velm_test::TempDir dir;
    const auto wait = scaled(10s);
    ipc_test::RawListener listener("ipc://" + dir.file("cpub"));
    ASSERT_TRUE(listener.ok());
    velm_test::Subprocess listen({NORV_IPC_CLI_PATH, "listen", listener.url(), "--timeout",
                                  std::to_string(scaled(60s).count())},
                                 {});
    ipc_test::RawPeer peer = listener.accept(wait);
    ASSERT_TRUE(peer.ok());
    peer.send(ipc_test::greeting(ipc_test::kProtoPub0));
    ASSERT_TRUE(peer.await_greeting(wait));
    ASSERT_TRUE(listen.WaitForOutput("listening on", wait));
    const long peak_before = stress::rss_kib(std::to_string(listen.Pid()), "VmHWM");
    peer.set_send_timeout(scaled(2s));
    peer.send(frame_header(false, 3ull << 29));
    const Bytes chunk(std::size_t{1} << 20, 0x5a);
    std::size_t sent = 0;
    while (sent < (std::size_t{64} << 20) && peer.send(chunk)) {
        sent += chunk.size();
    }
    EXPECT_TRUE(peer.closed_within(wait));
    const long peak_after = stress::rss_kib(std::to_string(listen.Pid()), "VmHWM");
    EXPECT_LT(sent, std::size_t{16} << 20);
    if (stress::kRssMeaningful) {
        EXPECT_LT(peak_after - peak_before, 16 * 1024);
    }
    std::printf(
        "[ memory ] norv-ipc listen, a frame declaring 1.5 GiB: %zu MiB of it taken, peak "
        "resident memory %ld KiB before, %ld KiB after\n",
        sent >> 20, peak_before, peak_after);
    listen.Signal(SIGTERM);
    listen.Wait(wait);

    SilentPeer mute("ipc://" + dir.file("cmute"), false, ipc_test::kProtoRep0);
    ASSERT_TRUE(mute.ok());
    // The program's own start counts here too: it is measured first, against nobody.
    const auto started = Clock::now();
    const auto nobody = velm_test::Subprocess::Run(
        {NORV_IPC_CLI_PATH, "call", "ipc://" + dir.file("nobody"), "56", "--timeout", "100"}, wait);
    const auto start_cost = since(started);
    EXPECT_EQ(nobody.status, 3) << nobody.err;
    const auto begun = Clock::now();
    const auto call = velm_test::Subprocess::Run(
        {NORV_IPC_CLI_PATH, "call", mute.url(), "56", "--timeout", "100"}, wait);
    const auto took = since(begun);
    EXPECT_EQ(call.status, 2) << call.err;
    EXPECT_LT(took, start_cost + scaled(300ms));
    std::printf(
        "[ timing ] norv-ipc call --timeout 100 against a peer that never greets: %lld ms "
        "(against nobody: %lld ms)\n",
        static_cast<long long>(took.count()), static_cast<long long>(start_cost.count()));
}

// The error lines of malformed requests: a flood on each reply socket leaves at most the few lines
// per second a listener may write, while every request is still read and dropped (the request
// after the flood is answered) and good clients are served.
TEST(HostilePeerTest, AFloodOfMalformedRequestsLeavesAFewErrorLinesPerListener) {
    ipc_test::ServiceFixture service;
    service.configure(ipc_test::Transport::ipc);
    ASSERT_EQ(service.start(1), NORV_STATUS_OK);
    const std::vector<std::string> lines = {"Invalid message size", "Message size mismatch",
                                            "nng msg body empty", "Received NULL buffer",
                                            "more malformed requests dropped"};
    const long flood = stress::scaled_count(20000, 2000);
    const std::uint64_t before = stress::CountingLog::count(lines);
    const auto wait = scaled(10s);
    const auto start = Clock::now();
    for (const std::string& url : {service.sync_url(), service.async_url()}) {
        SCOPED_TRACE(url);
        ipc_test::RawPeer peer(url);
        ASSERT_TRUE(peer.await_greeting(wait));
        peer.send(ipc_test::greeting(ipc_test::kProtoReq0));
        peer.set_send_timeout(wait);
        Bytes burst;
        for (long i = 0; i < flood; ++i) {
            Bytes record = ipc_test::make_request(ipc_test::kEcho, Bytes{1, 2, 3});
            if (i % 3 == 0) {
                record.resize(5);  // shorter than a header
            } else if (i % 3 == 1) {
                record[4] = 9;  // claims more than it carries
            } else {
                record.clear();  // no record at all
            }
            const Bytes frame = ipc_test::request_frame(static_cast<std::uint32_t>(i), record);
            burst.insert(burst.end(), frame.begin(), frame.end());
            if (burst.size() >= 64 * 1024 || i + 1 == flood) {
                ASSERT_TRUE(peer.send(burst));
                burst.clear();
            }
        }
        // Requests on one connection are taken in order: this answer comes after the flood's.
        const std::uint32_t last = 0x7ffffff0u;
        peer.send(ipc_test::request_frame(last, ipc_test::make_request(ipc_test::kEcho, Bytes{9})));
        const Bytes answer = peer.read_frame(wait);
        ASSERT_GE(answer.size(), 4u + 8u);
        EXPECT_EQ(answer[3], static_cast<std::uint8_t>(last));
        ipc_test::NngSocket good(ipc_test::NngSocket::Kind::req);
        ASSERT_EQ(good.dial(url), 0);
        EXPECT_EQ(ipc_test::echo_on(good, wait), "");
    }
    const std::uint64_t logged = stress::CountingLog::count(lines) - before;
    // Each listener: its burst, and a summary if an earlier test's minute ran out meanwhile.
    EXPECT_LE(logged, 2u * (5u + 1u));
    std::printf(
        "[ log ] %ld malformed requests on each of two listeners in %lld ms: %llu error "
        "lines\n",
        flood, static_cast<long long>(since(start).count()),
        static_cast<unsigned long long>(logged));
}

}  // namespace
