// The client API against misbehaving raw NNG peers (garbage answers, silence, restarts, a slow
// peer under 16 callers), against the library's own service through the C++ wrapper, and its
// teardown while calls and handlers are in flight.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/velm_ipc_records.h"
#include "support/greeting_fault.hpp"
#include "support/ipc_client.hpp"
#include "support/log_recorder.hpp"
#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"
#include "velm_ipc_client.h"
#include "velm_ipc_client.hpp"
#include "velm_test/event_count.hpp"
#include "velm_test/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ipc_test::Bytes;
using ipc_test::make_record;
using ipc_test::NngSocket;
using Clock = std::chrono::steady_clock;
using velm_test::scaled;

constexpr auto kCmd = NORV_IPC_SVC_TEST_CMD;
// NNG's timers count whole milliseconds of its own clock: a time-out may end up to one of them
// before the same span of ours has passed.
constexpr auto kNngTick = 1ms;

// Counts up and lets a test wait for a count, instead of sleeping (ten seconds unless told).
class Counter : public velm_test::EventCount {
  public:
    bool wait_for(long n, std::chrono::milliseconds timeout = scaled(10s)) {
        return EventCount::wait_for(n, timeout);
    }
};

// A rep0 peer on its own thread: answers each request with what `reply` returns for it (nothing:
// the request stays unanswered) and records every request it got.
class RawService {
  public:
    using Reply = std::function<std::optional<Bytes>(const Bytes& request)>;
    RawService(const std::string& url, Reply reply) : mReply(std::move(reply)) {
        EXPECT_EQ(mSock.listen(url), 0) << url;
        mSock.set_recv_timeout(50ms);  // how soon the thread notices the end
        mThread = std::thread([this] { run(); });
    }
    ~RawService() { stop(); }
    void stop() {
        if (mThread.joinable()) {
            mStop = true;
            mThread.join();
            mSock.close();
        }
    }
    Counter& received() { return mReceived; }
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> lock(mLock);
        return mRequests;
    }

  private:
    void run() {
        while (!mStop) {
            auto [rv, bytes] = mSock.recv();
            if (rv != 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mLock);
                mRequests.push_back(bytes);
            }
            mReceived.add();
            if (auto answer = mReply(bytes)) {
                mSock.send(*answer);
            }
        }
    }

    NngSocket mSock{NngSocket::Kind::rep};
    Reply mReply;
    std::atomic<bool> mStop{false};
    std::mutex mLock;
    std::vector<Bytes> mRequests;
    Counter mReceived;
    std::thread mThread;
};

// The answer a well-behaved service gives: the request's command, a status, the payload echoed.
std::optional<Bytes> echo(const Bytes& request) {
    return make_record(request[0], NORV_STATUS_OK, Bytes(request.begin() + 8, request.end()));
}

class ClientTest : public ::testing::Test {
  protected:
    std::string url(const std::string& name) const { return "ipc://" + mDir.file(name); }
    struct Result {
        norv_statusCode_t status;
        std::uint8_t answer_status = 0;
        Bytes answer;
    };
    static Result call(NorvIpcClient* client, const Bytes& payload, NorvIpc_Command cmd = kCmd) {
        Result r{};
        std::uint8_t* answer = nullptr;
        std::uint32_t len = 0;
        r.status = NorvIpcClient_Call(client, cmd, payload.data(),
                                      static_cast<std::uint32_t>(payload.size()), &r.answer_status,
                                      &answer, &len);
        if (answer != nullptr) {
            r.answer.assign(answer, answer + len);
        }
        NorvIpcClient_FreeAnswer(answer);
        return r;
    }
    static NorvIpcClient* open(const std::string& url) {
        NorvIpcClient* client = nullptr;
        EXPECT_EQ(NorvIpcClient_Open(url.c_str(), &client), NORV_STATUS_OK);
        return client;
    }

    velm_test::TempDir mDir;
};

TEST_F(ClientTest, AnswersThatAreNotARecordOfTheCommandAreProtocolErrors) {
    const Bytes big(NORV_IPC_MAX_MSG_BUF_LEN + 1, 0x5A);
    struct Case {
        const char* name;
        Bytes answer;
        norv_statusCode_t expected;
    } cases[] = {
        {"short header", Bytes{static_cast<std::uint8_t>(kCmd), 0, 0, 0, 1},
         NORV_STATUS_IPC_EPROTO},
        {"wrong command", make_record(kCmd + 1, 0, Bytes{1, 2}), NORV_STATUS_IPC_EPROTO},
        {"length beyond the data",
         [] {
             Bytes b = make_record(kCmd, 0, Bytes{1, 2, 3});
             b[4] = 4;
             return b;
         }(),
         NORV_STATUS_IPC_EPROTO},
        {"payload above 1 MiB", make_record(kCmd, 0, big), NORV_STATUS_IPC_EPROTO},
        {"well formed, failed status", make_record(kCmd, 17, Bytes{'n', 'o'}), NORV_STATUS_OK},
    };
    std::atomic<std::size_t> next{0};
    RawService service(url("junk"),
                       [&](const Bytes&) { return std::optional<Bytes>(cases[next++].answer); });
    NorvIpcClient* client = open(url("junk"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = call(client, Bytes{9});
        EXPECT_EQ(r.status, c.expected);
        if (c.expected == NORV_STATUS_OK) {
            EXPECT_EQ(r.answer_status, 17);
            EXPECT_EQ(r.answer, (Bytes{'n', 'o'}));
        } else {
            EXPECT_TRUE(r.answer.empty());
        }
    }
    NorvIpcClient_Close(client);
}

// The service is a bare socket that speaks the rep side by hand. An NNG one would still be writing
// the huge answer when the client drops the connection, and NNG 1.5.2 can then leave its reaper
// waiting for that write for ever (the rest of it is posted on the closed connection), which
// stops every later close in the process.
TEST_F(ClientTest, AnAnswerBeyondWhatNngAcceptsFailsTheCallAndTheClientGoesOn) {
    const std::string where = url("huge");
    ipc_test::RawListener listener(where);
    ASSERT_TRUE(listener.ok());
    const auto wait = scaled(10s);
    auto service = std::async(std::launch::async, [&] {
        // The request id from a request frame's data.
        const auto id_of = [](const Bytes& data) { return Bytes(data.begin(), data.begin() + 4); };
        ipc_test::RawPeer first = listener.accept(wait);
        first.send(ipc_test::greeting(ipc_test::kProtoRep0));
        const Bytes request = first.await_greeting(wait) ? first.read_frame(wait) : Bytes{};
        if (request.size() < 4) {
            return std::string("no first request");
        }
        // Only the frame's header: its length alone is above what the client takes.
        first.send(ipc_test::frame_header(3u << 20));
        first.send(id_of(request));
        if (!first.closed_within(wait)) {
            return std::string("the connection of the huge answer was kept");
        }
        ipc_test::RawPeer second = listener.accept(wait);
        second.send(ipc_test::greeting(ipc_test::kProtoRep0));
        const Bytes next = second.await_greeting(wait) ? second.read_frame(wait) : Bytes{};
        if (next.size() < 4 + 8) {
            return std::string("no request on a new connection");
        }
        Bytes answer = id_of(next);
        const Bytes record = *echo(Bytes(next.begin() + 4, next.end()));
        answer.insert(answer.end(), record.begin(), record.end());
        second.send(ipc_test::frame_header(answer.size()));
        second.send(answer);
        // Kept until the client goes: NNG drops an answer that came before its caller waits for it
        // when the connection closes in between.
        return second.closed_within(wait) ? std::string() : std::string("the client was kept");
    });
    NorvIpcClient* client = open(where);
    Result huge = call(client, Bytes{1});
    EXPECT_NE(huge.status, NORV_STATUS_OK);
    EXPECT_NE(huge.status, NORV_STATUS_TIMEOUT);  // told at once, not waited out
    // the connection comes back; the next call is answered
    const Result next = call(client, Bytes{2});
    EXPECT_EQ(next.status, NORV_STATUS_OK);
    EXPECT_EQ(next.answer, Bytes{2});
    NorvIpcClient_Close(client);
    EXPECT_EQ(service.get(), "");
}

TEST_F(ClientTest, TimeOutsAreHonouredWithinTenPerCent) {
    RawService silent(url("silent"), [](const Bytes&) { return std::nullopt; });
    NorvIpcClient* client = open(url("silent"));
    const auto timeout = scaled(1000ms);
    NorvIpcClient_SetTimeout(client, static_cast<std::int32_t>(timeout.count()));

    auto start = Clock::now();
    EXPECT_EQ(call(client, Bytes{1}).status, NORV_STATUS_TIMEOUT);
    auto took = Clock::now() - start;
    EXPECT_GE(took, timeout - kNngTick);
    EXPECT_LE(took, timeout * 11 / 10);

    std::promise<norv_statusCode_t> done;
    start = Clock::now();
    ASSERT_EQ(NorvIpcClient_CallAsync(
                  client, kCmd, nullptr, 0,
                  [](norv_statusCode_t status, std::uint8_t, std::uint8_t* answer, std::uint32_t,
                     void* arg) {
                      NorvIpcClient_FreeAnswer(answer);
                      static_cast<std::promise<norv_statusCode_t>*>(arg)->set_value(status);
                  },
                  &done),
              NORV_STATUS_OK);
    EXPECT_EQ(done.get_future().get(), NORV_STATUS_TIMEOUT);
    took = Clock::now() - start;
    EXPECT_GE(took, timeout - kNngTick);
    EXPECT_LE(took, timeout * 11 / 10);
    // Each request reached the peer exactly once.
    EXPECT_EQ(silent.received().get(), 2);
    NorvIpcClient_Close(client);
}

// A request answered "not delivered" (what the service's guard answers for a request it can prove
// never reached it) is sent again, on a new connection, sync and async alike, and the call gets
// the answer to that; an answer that only looks like one (the same status, another payload) is an
// answer like any other, and nothing is sent again.
TEST_F(ClientTest, ARequestNotDeliveredIsSentAgainAndNothingElseIs) {
    struct Case {
        const char* name;
        bool exact;  // the first answer is the "not delivered" one, not a look-alike
        bool async;
    };
    for (const Case c :
         {Case{"not delivered, sync", true, false}, Case{"not delivered, async", true, true},
          Case{"a look-alike, sync", false, false}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> seen{0};
        const bool exact = c.exact;
        RawService svc(url(std::string("nd") + (c.async ? "a" : "s") + (exact ? "x" : "l")),
                       [&seen, exact](const Bytes& request) -> std::optional<Bytes> {
                           if (seen++ != 0 || request.size() < NORV_IPC_HEADER_SIZE) {
                               return echo(request);
                           }
                           // the request's command, status 108, and its own header as payload
                           Bytes answer = make_record(
                               request[0], NORV_STATUS_IPC_EAGAIN,
                               Bytes(request.begin(), request.begin() + NORV_IPC_HEADER_SIZE));
                           if (!exact) {
                               answer.back() ^= 1;  // a payload that is not the request's header
                           }
                           return answer;
                       });
        NorvIpcClient* client =
            open(url(std::string("nd") + (c.async ? "a" : "s") + (exact ? "x" : "l")));
        Result r{};
        if (!c.async) {
            r = call(client, Bytes{'x', 'y'});
        } else {
            std::promise<Result> done;
            ASSERT_EQ(NorvIpcClient_CallAsync(
                          client, kCmd, reinterpret_cast<const std::uint8_t*>("xy"), 2,
                          [](norv_statusCode_t status, std::uint8_t answer_status,
                             std::uint8_t* answer, std::uint32_t len, void* arg) {
                              Result out{status, answer_status, Bytes(answer, answer + len)};
                              NorvIpcClient_FreeAnswer(answer);
                              static_cast<std::promise<Result>*>(arg)->set_value(out);
                          },
                          &done),
                      NORV_STATUS_OK);
            r = done.get_future().get();
        }
        EXPECT_EQ(r.status, NORV_STATUS_OK);
        if (exact) {
            EXPECT_EQ(r.answer_status, 0);
            EXPECT_EQ(r.answer, (Bytes{'x', 'y'}));
            EXPECT_EQ(seen.load(), 2);
        } else {
            EXPECT_EQ(r.answer_status, NORV_STATUS_IPC_EAGAIN & 0xff);
            EXPECT_EQ(r.answer.size(), NORV_IPC_HEADER_SIZE);
            EXPECT_EQ(seen.load(), 1);
        }
        NorvIpcClient_Close(client);
    }
}

// A service that goes away with a request in flight and comes back: the lost call fails, it is
// not sent again to the new instance, and the next call is served by the new one.
TEST_F(ClientTest, ARestartFailsTheCallInFlightWhichIsNeverResent) {
    const std::string where = url("again");
    auto first = std::make_unique<RawService>(where, [](const Bytes&) { return std::nullopt; });
    NorvIpcClient* client = open(where);

    auto lost = std::async(std::launch::async, [&] { return call(client, Bytes{'a'}); });
    ASSERT_TRUE(first->received().wait_for(1));
    first.reset();  // gone without answering
    const Result r = lost.get();
    EXPECT_NE(r.status, NORV_STATUS_OK);
    EXPECT_NE(r.status, NORV_STATUS_TIMEOUT);  // the loss is told, not waited out

    RawService second(where, echo);
    const Result next = call(client, Bytes{'b'});
    EXPECT_EQ(next.status, NORV_STATUS_OK);
    EXPECT_EQ(next.answer, Bytes{'b'});
    const auto seen = second.requests();
    ASSERT_EQ(seen.size(), 1u);
    // the status byte, which a service does not read, marks a request the client sends again when
    // told it was not delivered
    EXPECT_EQ(seen[0], make_record(kCmd, NORV_IPC_REQUEST_RESENDABLE, Bytes{'b'}));
    NorvIpcClient_Close(client);
}

// 16 threads on one client, against a peer that answers only once all 16 requests are in (each
// call needs its own context), in reverse order; every caller gets its own answer.
TEST_F(ClientTest, SixteenCallersAtOnceEachGetTheirOwnAnswer) {
    constexpr int kCallers = 16;
    nng_socket raw;
    ASSERT_EQ(nng_rep0_open_raw(&raw), 0);
    ASSERT_EQ(nng_listen(raw, url("slow").c_str(), nullptr, 0), 0);
    std::thread peer([&] {
        std::vector<nng_msg*> pending;
        while (pending.size() < kCallers) {
            nng_msg* msg = nullptr;
            if (nng_recvmsg(raw, &msg, 0) != 0) {
                return;
            }
            pending.push_back(msg);
        }
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            nng_msg* msg = *it;
            // the body becomes the answer: same command and payload, status 0; the header (the
            // route back) stays
            static_cast<std::uint8_t*>(nng_msg_body(msg))[1] = 0;
            if (nng_sendmsg(raw, msg, 0) != 0) {
                nng_msg_free(msg);
            }
        }
    });
    NorvIpcClient* client = open(url("slow"));
    NorvIpcClient_SetTimeout(client, static_cast<std::int32_t>(scaled(20s).count()));
    std::vector<std::thread> callers;
    std::vector<Result> results(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] { results[i] = call(client, ipc_test::pattern(100 + i, i)); });
    }
    for (auto& t : callers) {
        t.join();
    }
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(results[i].status, NORV_STATUS_OK) << i;
        EXPECT_EQ(results[i].answer, ipc_test::pattern(100 + i, i)) << i;
    }
    NorvIpcClient_Close(client);
    nng_close(raw);
    peer.join();
}

TEST_F(ClientTest, NothingListeningIsToldAtOnce) {
    for (const std::string& where : {url("nobody"), "inproc://" + velm_test::unique_name("none")}) {
        SCOPED_TRACE(where);
        NorvIpcClient* client = open(where);
        const auto start = Clock::now();
        EXPECT_EQ(call(client, Bytes{1}).status, NORV_STATUS_IPC_ECONNREFUSED);
        EXPECT_LT(Clock::now() - start, scaled(1s));  // the default time-out is 5 s
        NorvIpcClient_Close(client);
    }
    NorvIpcClient* client = nullptr;
    EXPECT_NE(NorvIpcClient_Open("nosuch://where", &client), NORV_STATUS_OK);
    EXPECT_EQ(client, nullptr);
}

TEST_F(ClientTest, CloseEndsCallsInFlightAndRunsEveryAnswerHandlerOnce) {
    RawService silent(url("close"), [](const Bytes&) { return std::nullopt; });
    NorvIpcClient* client = open(url("close"));
    NorvIpcClient_SetTimeout(client, -1);  // only Close ends these calls
    constexpr int kEach = 4;
    std::vector<std::future<Result>> sync;
    for (int i = 0; i < kEach; ++i) {
        sync.push_back(std::async(std::launch::async, [&] { return call(client, Bytes{1}); }));
    }
    struct Handled {
        std::atomic<int> calls{0};
        std::atomic<int> closed{0};
        std::atomic<bool> on_nng_thread{false};
    } handled;
    for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(NorvIpcClient_CallAsync(
                      client, kCmd, nullptr, 0,
                      [](norv_statusCode_t status, std::uint8_t, std::uint8_t* answer,
                         std::uint32_t, void* arg) {
                          auto* h = static_cast<Handled*>(arg);
                          NorvIpcClient_FreeAnswer(answer);
                          h->closed += status == NORV_STATUS_IPC_ECLOSED;
                          ++h->calls;
                      },
                      &handled),
                  NORV_STATUS_OK);
    }
    ASSERT_TRUE(silent.received().wait_for(2 * kEach));
    NorvIpcClient_Close(client);
    EXPECT_EQ(handled.calls.load(), kEach);  // all ran before Close returned
    EXPECT_EQ(handled.closed.load(), kEach);
    for (auto& f : sync) {
        EXPECT_EQ(f.get().status, NORV_STATUS_IPC_ECLOSED);
    }
}

TEST_F(ClientTest, AnswerHandlersRunOnTheLibrarysThreadAndMayCloseTheClient) {
    RawService service(url("hdlr"), echo);
    NorvIpcClient* client = open(url("hdlr"));
    struct Seen {
        NorvIpcClient* client;
        std::promise<std::string> result;
    } seen{client, {}};
    const Bytes payload{'h', 'i'};
    ASSERT_EQ(NorvIpcClient_CallAsync(
                  client, kCmd, payload.data(), 2,
                  [](norv_statusCode_t status, std::uint8_t, std::uint8_t* answer,
                     std::uint32_t len, void* arg) {
                      auto* s = static_cast<Seen*>(arg);
                      std::string text(reinterpret_cast<char*>(answer), len);
                      NorvIpcClient_FreeAnswer(answer);
                      NorvIpcClient_Close(s->client);  // from its own handler: no deadlock
                      s->result.set_value(status == NORV_STATUS_OK ? text : "failed");
                  },
                  &seen),
              NORV_STATUS_OK);
    auto future = seen.result.get_future();
    ASSERT_EQ(future.wait_for(scaled(10s)), std::future_status::ready);
    EXPECT_EQ(future.get(), "hi");
}

// --- subscriptions -----------------------------------------------------------------------------

struct Events {
    std::mutex lock;
    std::vector<std::pair<int, Bytes>> seen;
    Counter count;
    static void handler(NorvIpc_EventId id, const std::uint8_t* data, std::uint32_t len,
                        void* arg) {
        auto* self = static_cast<Events*>(arg);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->seen.emplace_back(id, Bytes(data, data + len));
        }
        self->count.add();
    }
};

// Publishes `probe` until the subscriber has seen one more event (pub/sub joins in the background:
// what goes out before that is lost by design).
void publish_until_seen(NngSocket& pub, Events& events, const Bytes& probe) {
    const long before = events.count.get();
    const auto deadline = Clock::now() + scaled(10s);
    while (Clock::now() < deadline) {
        ASSERT_EQ(pub.send(probe), 0);
        if (events.count.wait_for(before + 1, 20ms)) {
            return;
        }
    }
    FAIL() << "the subscriber never saw an event";
}

// An id is one byte of the record: 256 + n would subscribe to event n, -1 to event 255.
TEST_F(ClientTest, SubscribingToAnIdNoRecordCanCarryIsRefused) {
    const std::string where = url("wide");
    for (const int wide : {256 + NORV_IPC_EVENT_TEST_1, -1}) {
        SCOPED_TRACE(wide);
        // as a C caller's int would arrive (no C++ enum holds these values)
        const int raw[] = {NORV_IPC_EVENT_TEST_1, wide};
        NorvIpc_EventId ids[2];
        static_assert(sizeof(ids) == sizeof(raw));
        std::memcpy(ids, raw, sizeof(raw));
        NorvIpcClient_Subscription* sub = reinterpret_cast<NorvIpcClient_Subscription*>(&sub);
        Events events;
        EXPECT_EQ(NorvIpcClient_Subscribe(where.c_str(), ids, 2, Events::handler, &events, &sub),
                  NORV_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sub, nullptr);
    }
}

TEST_F(ClientTest, SubscriptionFiltersByIdDropsMalformedEventsAndSurvivesARestart) {
    const std::string where = url("events");
    auto pub = std::make_unique<NngSocket>(NngSocket::Kind::pub);
    ASSERT_EQ(pub->listen(where), 0);
    Events events;
    const NorvIpc_EventId ids[] = {NORV_IPC_EVENT_TEST_1, NORV_IPC_EVENT_TEST_3};
    NorvIpcClient_Subscription* sub = nullptr;
    ASSERT_EQ(NorvIpcClient_Subscribe(where.c_str(), ids, 2, Events::handler, &events, &sub),
              NORV_STATUS_OK);
    const Bytes probe = make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{});
    publish_until_seen(*pub, events, probe);

    const long before = events.count.get();
    Bytes malformed = make_record(NORV_IPC_EVENT_TEST_3, 0, Bytes{1, 2, 3});
    malformed[4] = 9;
    ASSERT_EQ(pub->send(make_record(NORV_IPC_EVENT_TEST_2, 0, Bytes{7})), 0);  // not asked for
    ASSERT_EQ(pub->send(malformed), 0);
    ASSERT_EQ(pub->send(make_record(NORV_IPC_EVENT_TEST_3, 0, Bytes{4, 5})), 0);
    ASSERT_TRUE(events.count.wait_for(before + 1));
    {
        std::lock_guard<std::mutex> guard(events.lock);
        EXPECT_EQ(events.seen.back(), std::make_pair(int{NORV_IPC_EVENT_TEST_3}, Bytes{4, 5}));
        for (const auto& [id, data] : events.seen) {
            EXPECT_NE(id, NORV_IPC_EVENT_TEST_2);
        }
    }

    // The publisher restarts; the subscription finds it again by itself.
    pub.reset();
    pub = std::make_unique<NngSocket>(NngSocket::Kind::pub);
    ASSERT_EQ(pub->listen(where), 0);
    publish_until_seen(*pub, events, make_record(NORV_IPC_EVENT_TEST_3, 0, Bytes{6}));
    {
        std::lock_guard<std::mutex> guard(events.lock);
        EXPECT_EQ(events.seen.back(), std::make_pair(int{NORV_IPC_EVENT_TEST_3}, Bytes{6}));
    }
    NorvIpcClient_Unsubscribe(sub);
}

// Waits until `events` holds an event `id` of `len` bytes; false when none came in time.
bool seen_event(Events& events, int id, std::size_t len) {
    const auto deadline = Clock::now() + scaled(10s);
    for (long n = events.count.get(); Clock::now() < deadline; ++n) {
        {
            std::lock_guard<std::mutex> guard(events.lock);
            for (const auto& [seen_id, data] : events.seen) {
                if (seen_id == id && data.size() == len) {
                    return true;
                }
            }
        }
        events.count.wait_for(n + 1, 20ms);
    }
    return false;
}

// The event limit set for later subscriptions: an event of exactly that payload is taken, a longer
// one costs the connection (which comes back) and never reaches the handler; subscriptions made
// before keep their own limit.
TEST_F(ClientTest, AnEventAboveTheSubscriptionsLimitIsRefusedAndTheSubscriptionGoesOn) {
    constexpr std::uint32_t kLimit = 1000;
    const std::string where = url("limit");
    NngSocket pub(NngSocket::Kind::pub);
    ASSERT_EQ(pub.listen(where), 0);
    Events before_limit;
    Events limited;
    NorvIpcClient_Subscription* old_sub = nullptr;
    ASSERT_EQ(NorvIpcClient_Subscribe(where.c_str(), nullptr, 0, Events::handler, &before_limit,
                                      &old_sub),
              NORV_STATUS_OK);
    NorvIpcClient_SetEventLimit(kLimit);
    NorvIpcClient_Subscription* sub = nullptr;
    const norv_statusCode_t subscribed =
        NorvIpcClient_Subscribe(where.c_str(), nullptr, 0, Events::handler, &limited, &sub);
    NorvIpcClient_SetEventLimit(0);  // the default again, for the subscriptions after this test
    ASSERT_EQ(subscribed, NORV_STATUS_OK);
    const Bytes probe = make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{});
    publish_until_seen(pub, limited, probe);
    publish_until_seen(pub, before_limit, probe);

    const Bytes at_limit = make_record(NORV_IPC_EVENT_TEST_2, 0, Bytes(kLimit, 1));
    const Bytes over_limit = make_record(NORV_IPC_EVENT_TEST_3, 0, Bytes(kLimit + 1, 2));
    ASSERT_EQ(pub.send(at_limit), 0);
    EXPECT_TRUE(seen_event(limited, NORV_IPC_EVENT_TEST_2, kLimit));
    ASSERT_EQ(pub.send(over_limit), 0);
    EXPECT_TRUE(seen_event(before_limit, NORV_IPC_EVENT_TEST_3, kLimit + 1));
    // The connection dropped for it comes back.
    publish_until_seen(pub, limited, probe);
    std::lock_guard<std::mutex> guard(limited.lock);
    for (const auto& [id, data] : limited.seen) {
        EXPECT_NE(id, NORV_IPC_EVENT_TEST_3);
    }
    NorvIpcClient_Unsubscribe(sub);
    NorvIpcClient_Unsubscribe(old_sub);
}

// A service as it stops: every connection made to its addresses is closed at once.
class StoppingService {
  public:
    explicit StoppingService(const std::vector<std::string>& urls) {
        for (const auto& url : urls) {
            mThreads.emplace_back([this, url] {
                ipc_test::RawListener listener(url);
                EXPECT_TRUE(listener.ok()) << url;
                while (!mStop) {
                    (void)listener.accept(50ms);  // closed as it goes
                }
            });
        }
    }
    ~StoppingService() {
        mStop = true;
        for (auto& t : mThreads) {
            t.join();
        }
    }

  private:
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

// NNG 1.5.2's dialer gives up for good when the greeting it writes finds the connection already
// closed by the service (EPIPE): a service that stops does that to a connection made just then.
// The client would stay without a connection; the library dials anew, for calls and events.
TEST_F(ClientTest, ADialerThatNngGaveUpIsDialledAnew) {
#if NORV_IPC_NNG_GUARD_MODE == 0
    GTEST_SKIP() << "the guard is off in this build";
#endif
    const std::string calls = url("calls");
    const std::string events_url = url("events");
    auto service = std::make_unique<RawService>(calls, echo);
    auto pub = std::make_unique<NngSocket>(NngSocket::Kind::pub);
    ASSERT_EQ(pub->listen(events_url), 0);
    NorvIpcClient* client = open(calls);
    NorvIpcClient_SetTimeout(client, static_cast<std::int32_t>(scaled(10s).count()));
    Events events;
    NorvIpcClient_Subscription* sub = nullptr;
    ASSERT_EQ(
        NorvIpcClient_Subscribe(events_url.c_str(), nullptr, 0, Events::handler, &events, &sub),
        NORV_STATUS_OK);
    const Bytes probe = make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{});
    ASSERT_EQ(call(client, Bytes{1}).answer, Bytes{1});
    publish_until_seen(*pub, events, probe);

    // Both services go; the next greeting of each of the client's sockets meets one that stops.
    ipc_test::hold_greetings(ipc_test::kProtoReq0, 1);
    ipc_test::hold_greetings(ipc_test::kProtoSub0, 1);
    const long failed = ipc_test::failed_greetings().get();
    service.reset();
    pub.reset();
    {
        StoppingService stopping({calls, events_url});
        ASSERT_TRUE(ipc_test::failed_greetings().wait_for(failed + 2, scaled(10s)));
    }
    service = std::make_unique<RawService>(calls, echo);
    pub = std::make_unique<NngSocket>(NngSocket::Kind::pub);
    ASSERT_EQ(pub->listen(events_url), 0);

    const Result after = call(client, Bytes{2});
    EXPECT_EQ(after.status, NORV_STATUS_OK);
    EXPECT_EQ(after.answer, Bytes{2});
    publish_until_seen(*pub, events, probe);
    EXPECT_EQ(ipc_test::LogRecorder::count(ipc_test::Level::warn,
                                           "NNG stopped re-establishing the connection"),
              2u);
    NorvIpcClient_Unsubscribe(sub);
    NorvIpcClient_Close(client);
}

TEST_F(ClientTest, UnsubscribeWaitsForTheRunningHandlerAndMayComeFromIt) {
    // The publisher sends while the subscription closes. With NNG 1.5.2, in about one run of ten
    // here, that close never ends: no thread of ours is in NNG then, and NNG's one reaper thread
    // waits for good, as it does when a connection closes while a message arrives on it (NNG 1.5's
    // ipc transport posts the read of a message's body on a connection that is closing, and that
    // read never completes). Every later close in the process that has connections to free, this
    // test's own publisher's included, then never returns. Unsubscribe itself stays bounded
    // (ipc_close_test.cpp); the rest cannot be shown on that NNG.
    int major = 0;
    int minor = 0;
    if (std::sscanf(nng_version(), "%d.%d", &major, &minor) == 2 && major == 1 && minor == 5) {
        GTEST_SKIP() << "a close while an event arrives can hang NNG " << nng_version()
                     << "'s reaper for good, and this test's own teardown with it";
    }
    const std::string where = url("unsub");
    NngSocket pub(NngSocket::Kind::pub);
    ASSERT_EQ(pub.listen(where), 0);
    struct Blocking {
        Events events;
        std::promise<void> release;
        std::shared_future<void> released{release.get_future().share()};
        std::atomic<bool> running{false};
        std::atomic<int> calls{0};
    } b;
    NorvIpcClient_Subscription* sub = nullptr;
    ASSERT_EQ(NorvIpcClient_Subscribe(
                  where.c_str(), nullptr, 0,
                  [](NorvIpc_EventId id, const std::uint8_t* data, std::uint32_t len, void* arg) {
                      auto* self = static_cast<Blocking*>(arg);
                      ++self->calls;
                      self->running = true;
                      Events::handler(id, data, len, &self->events);
                      self->released.wait();
                      self->running = false;
                  },
                  &b, &sub),
              NORV_STATUS_OK);
    // the first event's handler now blocks until released
    publish_until_seen(pub, b.events, make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{}));
    std::atomic<bool> returned{false};
    std::thread unsubscriber([&] {
        NorvIpcClient_Unsubscribe(sub);
        EXPECT_FALSE(b.running.load());
        returned = true;
    });
    pub.send(make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{}));
    EXPECT_FALSE(returned.load());
    b.release.set_value();
    unsubscriber.join();
    const int calls = b.calls.load();
    pub.send(make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{}));
    EXPECT_LE(calls, 2);  // the one that was running, and at most one received before the end

    // From the handler itself: returns at once; no further call starts.
    struct SelfEnding {
        NorvIpcClient_Subscription* sub = nullptr;
        Events events;
        std::atomic<int> calls{0};
    } s;
    ASSERT_EQ(NorvIpcClient_Subscribe(
                  where.c_str(), nullptr, 0,
                  [](NorvIpc_EventId id, const std::uint8_t* data, std::uint32_t len, void* arg) {
                      auto* self = static_cast<SelfEnding*>(arg);
                      if (self->calls++ == 0) {
                          NorvIpcClient_Unsubscribe(self->sub);
                      }
                      Events::handler(id, data, len, &self->events);
                  },
                  &s, &s.sub),
              NORV_STATUS_OK);
    publish_until_seen(pub, s.events, make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{}));
    pub.send(make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{}));
    EXPECT_EQ(s.calls.load(), 1);
}

// --- the C++ wrapper against the library's own service -----------------------------------------

TEST(ClientWrapperTest, CallsAndSubscribesToTheLibrarysService) {
    ipc_test::ServiceFixture service;
    service.configure(ipc_test::Transport::ipc);
    ASSERT_EQ(service.start(2), NORV_STATUS_OK);

    norv::ipc::Client client;
    ASSERT_EQ(client.open(service.sync_url()), NORV_STATUS_OK);
    norv::ipc::Answer answer = client.call(ipc_test::kEcho, std::string_view("hello"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.answer_status(), NORV_STATUS_OK);
    EXPECT_EQ(answer.text(), "hello");
    const std::vector<std::uint8_t> status17{17, 0};
    EXPECT_EQ(client.call(ipc_test::kFail, status17).answer_status(), 17);

    norv::ipc::Client async_client;
    ASSERT_EQ(async_client.open(service.async_url()), NORV_STATUS_OK);
    std::promise<std::string> text;
    ASSERT_EQ(
        async_client.call_async(ipc_test::kEcho, std::string_view("later"),
                                [&text, owned = std::make_unique<int>(1)](
                                    norv::ipc::Answer a) {  // move-only callables too
                                    text.set_value(std::string(a.text()) + std::to_string(*owned));
                                }),
        NORV_STATUS_OK);
    EXPECT_EQ(text.get_future().get(), "later1");
    norv::ipc::Client moved = std::move(async_client);
    EXPECT_FALSE(async_client.is_open());
    EXPECT_TRUE(moved.is_open());

    Counter seen;
    std::string last;
    norv::ipc::Subscription sub;
    ASSERT_EQ(sub.subscribe(service.pub_url(0), {NORV_IPC_EVENT_TEST_2},
                            [&](NorvIpc_EventId id, norv::ipc::ByteView data) {
                                EXPECT_EQ(id, NORV_IPC_EVENT_TEST_2);
                                last = std::string(data.text());
                                seen.add();
                            }),
              NORV_STATUS_OK);
    const auto deadline = Clock::now() + scaled(10s);
    while (seen.get() == 0 && Clock::now() < deadline) {
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_TEST_1, reinterpret_cast<const uint8_t*>("x"), 1, 0);
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_TEST_2, reinterpret_cast<const uint8_t*>("ev"), 2,
                                0);
        seen.wait_for(1, 20ms);
    }
    ASSERT_GE(seen.get(), 1);
    norv::ipc::Subscription other = std::move(sub);
    other.unsubscribe();
    EXPECT_EQ(last, "ev");
}

// A service's own command and event numbers go in as plain integers; numbers the library cannot
// carry are refused, not cut to a byte that names another command or event.
template <class T, class = void>
struct CallableWith : std::false_type {};
template <class T>
struct CallableWith<
    T, std::void_t<decltype(std::declval<const norv::ipc::Client&>().call(std::declval<T>()))>>
    : std::true_type {};
static_assert(CallableWith<int>::value && CallableWith<unsigned long>::value &&
              CallableWith<std::uint8_t>::value && CallableWith<NorvIpc_Command>::value);
static_assert(!CallableWith<bool>::value && !CallableWith<double>::value &&
              !CallableWith<const char*>::value);

TEST(ClientWrapperTest, PlainNumbersAreCommandsAndEventsAndOutOfRangeOnesAreRefused) {
    ipc_test::ServiceFixture service;
    service.configure(ipc_test::Transport::ipc);
    ASSERT_EQ(service.start(2), NORV_STATUS_OK);
    for (int cmd : {0, 44, 63}) {
        ASSERT_EQ(NorvIpcSvc_RegisterCommandHandler(static_cast<NorvIpc_Command>(cmd),
                                                    ipc_test::echo_cmd),
                  NORV_STATUS_OK);
    }
    norv::ipc::Client client;
    ASSERT_EQ(client.open(service.sync_url()), NORV_STATUS_OK);
    EXPECT_EQ(client.call(44, std::string_view("plain")).text(), "plain");
    EXPECT_EQ(client.call(0).status(), NORV_STATUS_OK);
    EXPECT_EQ(client.call(63u).status(), NORV_STATUS_OK);
    EXPECT_EQ(client.call(std::uint8_t{44}).status(), NORV_STATUS_OK);

    ipc_test::gEchoCalls = 0;
    // 300 and 256 + 44 would arrive as commands 44 and 44 if they were cut to the wire's byte.
    const long long refused[] = {-1, 64, 255, 256 + 44, 300, -256 + 44, 1LL << 40};
    for (long long cmd : refused) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(client.call(cmd).status(), NORV_STATUS_INVALID_PARAMETER);
        bool ran = false;
        EXPECT_EQ(client.call_async(cmd, {}, [&ran](norv::ipc::Answer) { ran = true; }),
                  NORV_STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(ran);
    }
    EXPECT_EQ(client.call(std::numeric_limits<std::uint64_t>::max()).status(),
              NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ipc_test::gEchoCalls, 0);

    norv::ipc::Client async_client;
    ASSERT_EQ(async_client.open(service.async_url()), NORV_STATUS_OK);
    std::promise<std::string> text;
    ASSERT_EQ(async_client.call_async(
                  44, std::string_view("later"),
                  [&text](norv::ipc::Answer a) { text.set_value(std::string(a.text())); }),
              NORV_STATUS_OK);
    EXPECT_EQ(text.get_future().get(), "later");

    // Events 12 and 199 by number; 13 is published too and must not arrive.
    std::mutex lock;
    std::set<int> ids;
    Counter seen;
    Counter marked; /* the last event published, which comes after every other */
    static const char kMark[] = "last";
    norv::ipc::Subscription sub;
    ASSERT_EQ(sub.subscribe(service.pub_url(0), {12, 199},
                            [&](NorvIpc_EventId id, norv::ipc::ByteView payload) {
                                std::lock_guard<std::mutex> guard(lock);
                                ids.insert(id);
                                seen.add();
                                if (payload.size == sizeof(kMark) &&
                                    std::memcmp(payload.data, kMark, sizeof(kMark)) == 0) {
                                    marked.add();
                                }
                            }),
              NORV_STATUS_OK);
    const auto deadline = Clock::now() + scaled(10s);
    auto both_seen = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return ids.count(12) == 1 && ids.count(199) == 1;
    };
    while (!both_seen() && Clock::now() < deadline) {
        for (int id : {13, 12, 199}) {
            NorvIpcSvc_PublishEvent(static_cast<NorvIpc_EventId>(id), nullptr, 0, 0);
        }
        seen.wait_for(seen.get() + 1, 20ms);
    }
    EXPECT_TRUE(both_seen());
    // Nothing is on its way to the subscription as it closes below: events come in order, so once
    // the last one published is here, every other is. (With NNG 1.5.2's own close, as in a build
    // without the library's defences, a close while an event arrives can hang for good.)
    NorvIpcSvc_PublishEvent(static_cast<NorvIpc_EventId>(199),
                            reinterpret_cast<const std::uint8_t*>(kMark), sizeof(kMark), 0);
    EXPECT_TRUE(marked.wait_for(1)) << "the last event did not arrive";

    // A refused list changes nothing: the subscription in place stays.
    for (const auto& bad : {std::initializer_list<int>{-1}, std::initializer_list<int>{200},
                            std::initializer_list<int>{12, 256 + 12}}) {
        EXPECT_EQ(sub.subscribe(service.pub_url(0), bad,
                                [](NorvIpc_EventId, norv::ipc::ByteView) {
                                    ADD_FAILURE() << "a refused subscription's handler ran";
                                }),
                  NORV_STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(sub.is_subscribed());
    }
    sub.unsubscribe();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(ids, (std::set<int>{12, 199}));
}

}  // namespace
