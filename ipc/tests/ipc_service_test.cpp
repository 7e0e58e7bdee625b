// The service over real NNG sockets: request/reply on both sockets and every transport, bad
// requests, concurrent workers, publishing, start/stop cycles and the teardown guarantees.
// The library keeps process-wide state, so these tests run one after another in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/service_fixture.hpp"
#include "velm_ipc_client.h"

namespace {

using namespace ipc_test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velm_test::scaled;

// One way to spoil a good URL configuration, and what it must give.
struct SpoiledUrls {
    // Shown through SCOPED_TRACE, so a failed check tells which case it belongs to.
    const char* name;
    // Edits the configuration in place, after the good values have been copied back. An empty body
    // is allowed, for cases that fail for another reason, such as a bad count in pubs or an
    // address already taken.
    std::function<void(NorvIpcSvc_Urls&)> spoil;
    // The publish URL count handed to NorvIpcSvc_ConfigUrls, kept apart from the URLs so that a
    // case can claim 0 or 8 of them while the URL fields stay good.
    int pubs;
    norv_statusCode_t status;
    std::string line;  // an error line it logs exactly once
};

// Shared base of the tests here. The log and the echo counter outlive a single test, so both are
// reset before each one; otherwise a count of log lines would include those of an earlier test.
class ServiceTest : public ::testing::Test, public ServiceFixture {
  protected:
    void SetUp() override {
        LogRecorder::clear();
        gEchoCalls = 0;
    }
    // The good configuration with this case's spoiling, in use; the log emptied.
    void configure_spoiled(const SpoiledUrls& c, const NorvIpcSvc_Urls& good) {
        LogRecorder::clear();
        // Restoring the good values before spoiling keeps the cases independent: an address
        // emptied by one case is whole again for the next, which then fails for its own reason.
        urls() = good;
        c.spoil(urls());
        NorvIpcSvc_ConfigUrls(&urls(), static_cast<uint8_t>(c.pubs));
    }
};

// Adds the transport as a parameter, which the tests read with GetParam(). The plain TEST_F tests
// choose their transport themselves.
class ServiceTransportTest : public ServiceTest, public ::testing::WithParamInterface<Transport> {};

// Sends a request to the sync and the async address in turn and expects the same bytes back. The
// sizes take in the empty payload, a single byte, 64 KiB and 1 MiB.
TEST_P(ServiceTransportTest, BothSocketsAnswerPayloadsUpTo1MiB) {
    configure(GetParam());
    ASSERT_EQ(start(2), NORV_STATUS_OK);
    for (const std::string& url : {sync_url(), async_url()}) {
        for (std::size_t size :
             {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{0x100000}}) {
            SCOPED_TRACE(url + " size " + std::to_string(size));
            // The seed is the low byte of the size, so size 1 gives seed 1, while 65536 and
            // 0x100000 both give seed 0.
            const Bytes payload = pattern(size, static_cast<std::uint8_t>(size));
            Reply r = call(url, kEcho, payload);
            // Asserted first because the other fields of the reply mean nothing when the exchange
            // itself failed.
            ASSERT_EQ(r.rv, 0) << nng_strerror(r.rv);
            EXPECT_EQ(r.cmd, kEcho);
            EXPECT_EQ(r.status, NORV_STATUS_OK);
            // The length the reply states and the payload that came with it are checked
            // separately, so a wrong length is seen even when the bytes are right.
            EXPECT_EQ(r.buf_len, size);
            EXPECT_TRUE(r.payload == payload);
        }
    }
}

// The answer is written over the request's own message: it must come out whole whether it is
// larger (the message grows), smaller or empty.
TEST_P(ServiceTransportTest, AnswersOfAnotherSizeThanTheRequestArriveWhole) {
    constexpr NorvIpc_Command kSized = static_cast<NorvIpc_Command>(NORV_IPC_SVC_TEST_CMD_2 + 1);
    configure(GetParam());
    ASSERT_EQ(start(2), NORV_STATUS_OK);
    // Answers as many bytes of pattern(n, 9) as the first four bytes of the request ask for.
    auto sized = [](NorvIpc_Command, uint32_t len, const uint8_t* in, uint32_t* ret_len,
                    uint8_t** ret_buf) {
        std::uint32_t n = 0;
        // A request shorter than four bytes leaves n at 0, so the handler never reads past its
        // input and gives an empty answer. The {0, 0} case takes this path.
        if (len >= sizeof(n)) {
            std::memcpy(&n, in, sizeof(n));
        }
        return answer(pattern(n, 9), ret_len, ret_buf);
    };
    // Registered after start(), so this also relies on the handler table taking new commands while
    // the service is running.
    ASSERT_EQ(NorvIpcSvc_RegisterCommandHandler(kSized, sized), NORV_STATUS_OK);
    // Pairs of request and answer size. {4, 0x100000} must grow from 4 bytes to 1 MiB, {0x100000,
    // 1} shrinks to a single byte, {65536, 0} answers nothing to a large request, and {5000, 5000}
    // keeps the size.
    const struct {
        std::size_t request;
        std::uint32_t answer;
    } cases[] = {{4, 0x100000}, {4, 5000}, {0x100000, 1}, {65536, 0}, {0, 0}, {5000, 5000}};
    for (const std::string& url : {sync_url(), async_url()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(url + " request " + std::to_string(c.request) + " answer " +
                         std::to_string(c.answer));
            // The request is filled with seed 4 and the answer with seed 9, so request bytes left
            // behind in the reused message would not pass for the answer. The first four bytes are
            // then overwritten with the wanted answer size.
            Bytes request = pattern(c.request, 4);
            if (c.request >= sizeof(c.answer)) {
                std::memcpy(request.data(), &c.answer, sizeof(c.answer));
            }  // else the handler reads nothing and answers nothing
            Reply r = call(url, kSized, request);
            ASSERT_EQ(r.rv, 0) << nng_strerror(r.rv);
            EXPECT_EQ(r.cmd, kSized);
            EXPECT_EQ(r.status, NORV_STATUS_OK);
            EXPECT_EQ(r.buf_len, c.answer);
            // The expected answer is rebuilt here from the same size and seed the handler used, so
            // a cut or partly overwritten answer fails the comparison.
            EXPECT_TRUE(r.payload == pattern(c.answer, 9));
        }
    }
}

// Runs both parameterised tests once for each of the three transports, which makes six tests. The
// lambda puts the transport's name in the test name in place of an index, and GoogleTest needs
// those names to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Transports, ServiceTransportTest,
                         ::testing::Values(Transport::ipc, Transport::tcp, Transport::inproc),
                         [](const auto& param_info) { return transport_name(param_info.param); });

// A handler's failure and a command without a handler must both come back as ordinary replies: rv
// stays 0 and the trouble is in the status. An echo on the same address afterwards shows that
// serving went on.
TEST_F(ServiceTest, FailuresAreAnsweredWithTheirStatusAndServingGoesOn) {
    configure(Transport::ipc);
    ASSERT_EQ(start(), NORV_STATUS_OK);
    for (const std::string& url : {sync_url(), async_url()}) {
        SCOPED_TRACE(url);
        // 300 travels as its low byte, 44; the handler's answer comes along.
        Reply failed = call(url, kFail, Bytes{0x2C, 0x01});
        ASSERT_EQ(failed.rv, 0);
        // The bytes 2C 01 are 300 with the low byte first, and 300 - 256 = 44. Only one byte of
        // status fits in the reply.
        EXPECT_EQ(failed.status, 44);
        EXPECT_EQ(failed.payload, (Bytes{'n', 'o'}));

        // Ids with no handler registered, up to 255, the highest a byte can hold. The reply
        // repeats the id and carries an error status with no payload.
        for (std::uint8_t cmd : {std::uint8_t{10}, std::uint8_t{64}, std::uint8_t{255}}) {
            Reply none = call(url, cmd, Bytes{1});
            ASSERT_EQ(none.rv, 0);
            EXPECT_EQ(none.cmd, cmd);
            EXPECT_EQ(none.status, NORV_STATUS_ERROR);
            EXPECT_EQ(none.buf_len, 0u);
        }
        Reply echo = call(url, kEcho, Bytes{'o', 'k'});
        ASSERT_EQ(echo.rv, 0);
        EXPECT_EQ(echo.payload, (Bytes{'o', 'k'}));
    }
}

// A request whose size does not fit its header gets no reply, so the test takes the error line in
// the log as the sign that it was handled, then proves with a good echo that the same address
// still answers.
TEST_F(ServiceTest, MalformedRequestsAreDroppedAndServingGoesOn) {
    configure(Transport::ipc);
    ASSERT_EQ(start(), NORV_STATUS_OK);
    // Builds a zeroed message with the command in byte 0 and the claimed payload length in bytes 4
    // to 7. The size must be at least 8, or the copy would write past the end.
    auto header = [](std::size_t size, std::uint32_t buf_len) {
        Bytes b(size, 0);
        b[0] = kEcho;
        std::memcpy(b.data() + 4, &buf_len, 4);
        return b;
    };
    // The expected size is the 8 header bytes plus the claimed length: 8 + 5 = 13 against 12
    // received. For 0xFFFFFFF8 the sum is 4294967296, which would wrap to 0 in 32 bits, so the
    // line also shows that the sum is made in a wider type. The two sockets report an empty
    // message in different words, hence a text for each.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* sync_error;
        const char* async_error;
    } cases[] = {
        {"empty", Bytes{}, "NorvIpcSvc_IpcHandleSync: Received NULL buffer",
         "NorvIpcSvc_AsyncCb: Invalid message size 0"},
        {"seven bytes", Bytes(7, kEcho),
         "NorvIpcSvc_IpcHandleSync: Invalid message size 7 (minimum 8)",
         "NorvIpcSvc_AsyncCb: Invalid message size 7"},
        {"claims more than arrived", header(12, 5),
         "NorvIpcSvc_IpcHandleSync: Message size mismatch - received 12, expected 13",
         "NorvIpcSvc_AsyncCb: Message size mismatch - received 12, expected 13"},
        {"length that wraps", header(8, 0xFFFFFFF8u),
         "NorvIpcSvc_IpcHandleSync: Message size mismatch - received 8, expected 4294967296",
         "NorvIpcSvc_AsyncCb: Message size mismatch - received 8, expected 4294967296"},
    };
    for (const auto& c : cases) {
        for (bool sync : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (sync ? " sync" : " async"));
            // A raw socket is needed to send bytes that are no proper request. It sends and does
            // not receive, since a dropped request would leave it waiting.
            NngSocket raw(NngSocket::Kind::req);
            ASSERT_EQ(raw.dial(sync ? sync_url() : async_url()), 0);
            ASSERT_EQ(raw.send(c.bytes), 0);
            // The wait has to come before the counter is read: a count of 0 proves nothing until
            // the service has dealt with the message. The log is not emptied between rounds, which
            // works because the eight expected texts all differ.
            EXPECT_TRUE(
                LogRecorder::wait_for(sync ? c.sync_error : c.async_error, scaled(seconds(5))));
            // The messages that are not empty start with kEcho, so a service that skipped the size
            // checks would run the echo handler and show up here.
            EXPECT_EQ(gEchoCalls, 0);
            Reply echo = call(sync ? sync_url() : async_url(), kEcho, Bytes{7});
            ASSERT_EQ(echo.rv, 0);
            EXPECT_EQ(echo.payload, Bytes{7});
            // The good echo just made must not count against the next malformed request.
            gEchoCalls = 0;
        }
    }
}

// The handlers form a meeting point: none returns OK until four are inside together. Handlers run
// one after another could not meet, and would time out instead.
TEST_F(ServiceTest, AsyncWorkersServeClientsConcurrently) {
    constexpr int kClients = 4;
    configure(Transport::ipc);
    std::mutex lock;
    std::condition_variable all_in;
    int inside = 0;
    // Every call waits until all clients are inside a handler at once: only concurrent workers
    // can get there.
    gHook = [&](const Bytes&) {
        std::unique_lock<std::mutex> guard(lock);
        ++inside;
        all_in.notify_all();
        // The time limit turns missing concurrency into a TIMEOUT status that the client sees,
        // rather than a hang. The wait gives up the lock, which lets the other handlers in to
        // raise the count.
        bool met = all_in.wait_for(guard, scaled(seconds(10)), [&] { return inside >= kClients; });
        return met ? NORV_STATUS_OK : NORV_STATUS_TIMEOUT;
    };
    // There must be at least as many workers as clients. With three workers the fourth request
    // would find none free while the other three wait for it.
    ASSERT_EQ(start(kClients), NORV_STATUS_OK);
    std::vector<std::future<Reply>> replies;
    // The calls need a thread of their own because each one blocks until its reply, and no reply
    // comes before all four requests are in.
    for (int i = 0; i < kClients; ++i) {
        replies.push_back(
            std::async(std::launch::async, [&] { return call(async_url(), kHook, {}); }));
    }
    for (auto& f : replies) {
        Reply r = f.get();
        ASSERT_EQ(r.rv, 0);
        EXPECT_EQ(r.status, NORV_STATUS_OK);
    }
}

TEST_F(ServiceTest, StopWhileAsyncHandlersAreRunning) {
    // Stop meets every worker in the middle of a request: it lets each handler finish and answer
    // before the stop hook and the teardown run (the sanitizer builds check that nothing is sent
    // or freed twice).
    constexpr int kClients = 2;
    configure(Transport::ipc);
    // Repeating the whole cycle also shows that a stop that met busy handlers leaves the service
    // able to start again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::mutex lock;
        std::condition_variable changed;
        int inside = 0;
        bool release = false;
        // The handler stays inside until the test sets release, or until the time limit passes, so
        // a failed test cannot hold a worker for good.
        gHook = [&](const Bytes&) {
            std::unique_lock<std::mutex> guard(lock);
            ++inside;
            changed.notify_all();
            changed.wait_for(guard, scaled(seconds(10)), [&] { return release; });
            return NORV_STATUS_OK;
        };
        ASSERT_EQ(start(kClients), NORV_STATUS_OK);
        std::vector<NngSocket> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back(NngSocket::Kind::req);
            ASSERT_EQ(clients.back().dial(async_url()), 0);
            // Sent without receiving, so that this thread stays free to start the stop while both
            // requests are in progress. The replies are collected further down.
            ASSERT_EQ(clients.back().send(make_request(kHook, pattern(100))), 0);
        }
        {
            std::unique_lock<std::mutex> guard(lock);
            // Stop may begin only once both handlers are known to be inside; otherwise it could
            // find an idle worker and the test would not cover the case it is meant for.
            ASSERT_TRUE(
                changed.wait_for(guard, scaled(seconds(10)), [&] { return inside == kClients; }));
        }
        // Drops the lines of the round before. Its "Stopping NorvIpcSvc" would end the wait below
        // too early, and its teardown line would spoil the count of 0.
        LogRecorder::clear();
        // Stop blocks until the handlers are done, and this thread is the one that lets them go,
        // so it has to run elsewhere.
        auto stopped = std::async(std::launch::async, [] { return NorvIpcSvc_Stop(); });
        // Without this wait the count of 0 below could be true merely because Stop had not begun
        // yet.
        EXPECT_TRUE(LogRecorder::wait_for("Stopping NorvIpcSvc", scaled(seconds(5))));
        EXPECT_EQ(LogRecorder::count("NorvIpcSvc_IpcDeinitAsync: Starting"), 0u)
            << "teardown began while handlers were running";
        {
            std::lock_guard<std::mutex> guard(lock);
            release = true;
            changed.notify_all();
        }
        for (NngSocket& c : clients) {
            EXPECT_EQ(c.recv().first, 0) << "a handler in progress was not answered";
        }
        ASSERT_EQ(stopped.wait_for(scaled(seconds(10))), std::future_status::ready);
        EXPECT_EQ(stopped.get(), NORV_STATUS_OK);
        // The hook refers to this round's lock, condition and flags, which are destroyed at the
        // end of the round. It is dropped here, after Stop has returned and no handler can still
        // be using it.
        gHook = nullptr;
    }
}

// Waits until `sub` receives an event with this id, publishing again while it does not: a fresh
// subscriber may not be attached to the publisher yet, and pub/sub drops what nobody takes.
bool publish_until_received(NngSocket& sub, NorvIpc_EventId id, const Bytes& data, uint8_t index) {
    // Publishes once, reads until a receive fails, and repeats until the deadline. Other ids are
    // skipped, but the first record with the wanted id decides: if its content differs the result
    // is false at once. Extra copies may stay queued, so a later call on the same subscriber needs
    // another id or the same data.
    const auto deadline = std::chrono::steady_clock::now() + scaled(seconds(10));
    // Short, because this is also the pause between two publishes. The setting stays on the socket
    // after the function returns.
    sub.set_recv_timeout(milliseconds(50));
    while (std::chrono::steady_clock::now() < deadline) {
        NorvIpcSvc_PublishEvent(id, data.data(), static_cast<uint32_t>(data.size()), index);
        for (;;) {
            auto [rv, bytes] = sub.recv();
            if (rv != 0) {
                break;
            }
            // The size is checked before the id is read, so a record shorter than its 8-byte
            // header is skipped like a foreign one.
            if (bytes.size() >= 8 && bytes[0] == id) {
                return bytes == make_record(static_cast<std::uint8_t>(id), 0, data);
            }
        }
    }
    return false;
}

TEST_F(ServiceTest, PublishesOnEverySocketAndOnTheBus) {
    // Uses as many publish sockets as the configuration can hold, so that the loop below reaches
    // the highest valid index, 6.
    configure(Transport::ipc, NORV_IPC_SVC_MAX_PUB_URLS);
    ASSERT_EQ(start(), NORV_STATUS_OK);
    for (int i = 0; i < NORV_IPC_SVC_MAX_PUB_URLS; ++i) {
        SCOPED_TRACE(i);
        NngSocket sub(NngSocket::Kind::sub);
        ASSERT_EQ(sub.dial(pub_url(i)), 0);
        // The seven sockets share three ids in turn: socket 3 uses the id of socket 0 again. The
        // payload length, 10 to 16 bytes, differs for each socket.
        const auto id = static_cast<NorvIpc_EventId>(NORV_IPC_EVENT_TEST_1 + (i % 3));
        EXPECT_TRUE(publish_until_received(sub, id, pattern(10 + i), static_cast<uint8_t>(i)));
    }
    // One past the last socket: refused there, still published on the bus.
    LogRecorder::clear();
    // Index 7 is the count itself and so the first invalid one. A null pointer is accepted here
    // because the length is 0.
    NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_SAMPLE, nullptr, 0, NORV_IPC_SVC_MAX_PUB_URLS);
    EXPECT_EQ(LogRecorder::count(Level::err, "Invalid publish socket index 7 (max: 6)"), 1u);
    EXPECT_EQ(LogRecorder::count(Level::debug, "NorvIpcSvc_InprocPublishEvent event 0"), 1u);
    EXPECT_EQ(LogRecorder::count(Level::err, "failed in nng_send"), 0u);

    // A null pointer with a length above 0 is refused with an error line, as the claimed five
    // bytes could not be read.
    NorvIpcSvc_IpcPublishEvent(NORV_IPC_EVENT_SAMPLE, nullptr, 5, 0);
    EXPECT_EQ(LogRecorder::count(Level::err, "Data pointer is NULL but length is 5"), 1u);
}

// What an in-process listener of the bus last received.
struct BusEvents {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    // Grows under the lock and is never emptied, so a wait also finds events that came earlier.
    // Tests should look for an id and content not used before.
    static inline std::vector<std::pair<int, Bytes>> got;
    // A static member, since the listener is created with a plain function pointer. The bytes are
    // copied into the record, so nothing here depends on the buffer after the call returns.
    static void handler(NorvIpc_EventId id, const uint8_t* data, uint32_t len, void*) {
        std::lock_guard<std::mutex> guard(lock);
        got.emplace_back(id, Bytes(data, data + len));
        changed.notify_all();
    }
    // Looks through what has already arrived before it sleeps, so an event delivered ahead of the
    // call is not missed. The id and the content must both match.
    static bool wait_for(int id, const Bytes& data, milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, [&] {
            return std::find(got.begin(), got.end(), std::pair<int, Bytes>(id, data)) != got.end();
        });
    }
};

// One event, built once, reaches a subscriber and a bus listener with the same content; with a
// publish socket index out of range it still reaches the bus. While nobody listens on the bus,
// publishing goes on without errors.
TEST_F(ServiceTest, PublishedEventReachesSubscribersAndTheBusAlike) {
    configure(Transport::ipc);
    ASSERT_EQ(start(), NORV_STATUS_OK);
    NngSocket sub(NngSocket::Kind::sub);
    ASSERT_EQ(sub.dial(pub_url(0)), 0);
    EXPECT_TRUE(publish_until_received(sub, NORV_IPC_EVENT_TEST_1, pattern(40), 0));
    EXPECT_EQ(LogRecorder::count(Level::err, "failed in nng_send"), 0u);

    struct Listener {  // joined however the test ends, before its record goes
        NorvIpc_ThreadInfo info{};
        ~Listener() { NorvIpcSvc_DestroyInternalEventListener(&info); }
    } listener;
    ASSERT_EQ(NorvIpcSvc_CreateInternalEventListener(&BusEvents::handler, &listener.info),
              NORV_STATUS_OK);
    // The listener attaches on its own thread; until then the bus drops what it gets.
    const Bytes data = pattern(300, 7);
    const auto deadline = std::chrono::steady_clock::now() + scaled(seconds(10));
    bool on_bus = false;
    // Publishes again after each wait of 20 ms without the event, and stops at the first one that
    // arrives. Events published before the listener was attached are gone for good, so a single
    // publish would not do.
    while (!on_bus && std::chrono::steady_clock::now() < deadline) {
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_TEST_2, data.data(), 300, 0);
        on_bus = BusEvents::wait_for(NORV_IPC_EVENT_TEST_2, data, milliseconds(20));
    }
    EXPECT_TRUE(on_bus);
    // The loop above may have left several copies of this event queued at the subscriber. They
    // carry the same data, so whichever is read first still matches.
    EXPECT_TRUE(publish_until_received(sub, NORV_IPC_EVENT_TEST_2, data, 0));
    const Bytes only_bus = pattern(12, 2);
    // A single publish is enough here, because the listener has already been seen to receive.
    NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_TEST_3, only_bus.data(), 12, NORV_IPC_SVC_MAX_PUB_URLS);
    EXPECT_TRUE(BusEvents::wait_for(NORV_IPC_EVENT_TEST_3, only_bus, scaled(seconds(5))));
}

// Stop is called before the first start and again after the last stop. Both calls must report
// UNINITIALIZED, and the last one must not try to close sockets that are already closed.
TEST_F(ServiceTest, StartsAgainAfterStopAndStopWithoutStartIsHarmless) {
    EXPECT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_UNINITIALIZED);
    EXPECT_EQ(LogRecorder::count(Level::warn, "Failed to delete mutex: 7"), 1u);

    configure(Transport::ipc, 2);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(start(), NORV_STATUS_OK);
        // A second start is refused while the service runs. The calls that follow show that the
        // refusal did not disturb the sockets in use.
        EXPECT_EQ(NorvIpcSvc_IpcStart(false), NORV_STATUS_ALREADY_EXISTS);
        // The payload is the round number, so an answer from an earlier round could not pass for
        // this one.
        Reply r = call(sync_url(), kEcho, Bytes{std::uint8_t(round)});
        ASSERT_EQ(r.rv, 0);
        EXPECT_EQ(r.payload, Bytes{std::uint8_t(round)});
        ASSERT_EQ(call(async_url(), kEcho, {}).rv, 0);
        EXPECT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
        // Stop empties the handler table, so the commands have to be registered again in the next
        // round.
        EXPECT_EQ(s_total_cmd_handler, 0);
    }
    LogRecorder::clear();
    EXPECT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_UNINITIALIZED);
    EXPECT_EQ(LogRecorder::count("Failed to close"), 0u);
}

TEST_F(ServiceTest, FailingStartHookStillStartsTheService) {
    configure(Transport::ipc);
    // The start hook reports BUSY and registers nothing. The service logs a warning with that
    // status and goes on, so the request below is answered, though with an error for an unknown
    // command.
    NorvIpcSvc_RegisterFeature([] { return NORV_STATUS_BUSY; }, no_stop);
    ASSERT_EQ(NorvIpcSvc_Start(false, 1), NORV_STATUS_OK);
    EXPECT_EQ(LogRecorder::count(Level::warn, "Failed to start full features: 4"), 1u);
    Reply r = call(sync_url(), kEcho, {});
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(r.status, NORV_STATUS_ERROR);  // no handlers were registered
}

TEST_F(ServiceTest, MainThreadModeServesUntilAnotherThreadStops) {
    configure(Transport::ipc);
    NorvIpcSvc_RegisterFeature(register_test_commands, no_stop);
    // With true as its first argument Start keeps the calling thread for serving and does not
    // return, so it gets a thread of its own here.
    auto started = std::async(std::launch::async, [] { return NorvIpcSvc_Start(true, 1); });
    // The bytes 05 00 ask the handler for status 5, which the check below expects to be
    // NORV_STATUS_TIMEOUT.
    Reply failed = call(sync_url(), kFail, Bytes{5, 0});
    ASSERT_EQ(failed.rv, 0);
    EXPECT_EQ(failed.status, NORV_STATUS_TIMEOUT);
    Reply echo = call(sync_url(), kEcho, Bytes{1, 2});
    ASSERT_EQ(echo.rv, 0);
    // A wait of zero only asks for the state: Start must still be running after two served
    // requests.
    EXPECT_EQ(started.wait_for(milliseconds(0)), std::future_status::timeout);

    EXPECT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    ASSERT_EQ(started.wait_for(scaled(seconds(10))), std::future_status::ready);
    // In this mode Start returns once serving has ended, and its status is not OK even though Stop
    // was what ended it. The two error lines below belong to that same return.
    EXPECT_NE(started.get(), NORV_STATUS_OK);
    EXPECT_EQ(LogRecorder::count(Level::err, "Failed to start IPC service:"), 1u);
    EXPECT_EQ(LogRecorder::count(Level::err, "must call NorvIpcSvc_Stop to cleanup"), 1u);
}

TEST_F(ServiceTest, StopWaitsForTheSyncHandlerInProgress) {
    configure(Transport::ipc);
    // A promise can be set only once, so the hook may run a single time in this test; a second run
    // would throw at its first line.
    std::promise<void> entered, release;
    std::promise<bool> table_alive_after_release;
    gHook = [&](const Bytes&) {
        entered.set_value();
        // Holds the sync handler open until the test lets go. What follows then runs while Stop is
        // already waiting for it.
        release.get_future().wait();
        // The table and its mutex must still exist while a handler runs.
        table_alive_after_release.set_value(NorvIpcSvc_FindCommandHandler(kHook) == hook_cmd);
        return NORV_STATUS_OK;
    };
    ASSERT_EQ(start(), NORV_STATUS_OK);
    NngSocket client(NngSocket::Kind::req);
    ASSERT_EQ(client.dial(sync_url()), 0);
    ASSERT_EQ(client.send(make_request(kHook, {})), 0);
    ASSERT_EQ(entered.get_future().wait_for(scaled(seconds(5))), std::future_status::ready);

    auto stopped = std::async(std::launch::async, [] { return NorvIpcSvc_Stop(); });
    ASSERT_TRUE(LogRecorder::wait_for("Stopping NorvIpcSvc", scaled(seconds(5))));
    // Stop must still be blocked. The short fixed time cannot fail on a slow machine, because the
    // handler is not released before the next line.
    EXPECT_EQ(stopped.wait_for(milliseconds(300)), std::future_status::timeout);
    release.set_value();
    // True if the lookup made inside the handler, after Stop had begun, still found this command's
    // handler.
    EXPECT_TRUE(table_alive_after_release.get_future().get());
    ASSERT_EQ(stopped.wait_for(scaled(seconds(10))), std::future_status::ready);
    EXPECT_EQ(stopped.get(), NORV_STATUS_OK);
}

TEST_F(ServiceTest, InitFailuresCloseWhatWasOpened) {
    configure(Transport::ipc, 3);
    // Finds out whether an address is free by listening on it. The socket ends with the lambda, so
    // the probe does not keep the address it has just tested.
    auto url_is_free = [](const std::string& url, NngSocket::Kind kind) {
        NngSocket s(kind);
        return s.listen(url) == 0;
    };
    // The empty third publish URL has index 2, so the sockets for indexes 0 and 1 may already be
    // listening when it is refused. These are the two publish URLs probed below.
    const SpoiledUrls cases[] = {
        {"no publish URL", [](NorvIpcSvc_Urls&) {}, 0, NORV_STATUS_INVALID_PARAMETER,
         "NorvIpcSvc_IpcInitPub: Invalid number of pub URLs: 0 (max: 7)"},
        {"eight publish URLs", [](NorvIpcSvc_Urls&) {}, 8, NORV_STATUS_INVALID_PARAMETER,
         "NorvIpcSvc_IpcInitPub: Invalid number of pub URLs: 8 (max: 7)"},
        {"empty third publish URL", [](NorvIpcSvc_Urls& u) { u.NORV_IPC_SVC_PUB_URL[2][0] = 0; }, 3,
         NORV_STATUS_ERROR, "NorvIpcSvc_IpcInitPub: Pub URL 2 is NULL"},
        {"empty async URL", [](NorvIpcSvc_Urls& u) { u.NORV_IPC_SVC_ASYNC_URL[0] = 0; }, 3,
         NORV_STATUS_ERROR, "NorvIpcSvc_IpcInit: Failed to initialize async service - 2"},
        {"empty sync URL", [](NorvIpcSvc_Urls& u) { u.NORV_IPC_SVC_SYNC_URL[0] = 0; }, 3,
         NORV_STATUS_ERROR, "NorvIpcSvc_IpcInit: Invalid sync URL configuration"},
    };
    // A copy, because the cases change urls() in place and the probes need the real addresses.
    const NorvIpcSvc_Urls good = urls();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure_spoiled(c, good);
        EXPECT_EQ(NorvIpcSvc_IpcInit(NorvIpcSvc_MessageHandler, 1), c.status);
        EXPECT_EQ(LogRecorder::count(Level::err, c.line), 1u);
        // Nothing stays open: every URL can be taken again at once.
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(url_is_free(good.NORV_IPC_SVC_PUB_URL[i], NngSocket::Kind::pub));
        }
        EXPECT_TRUE(url_is_free(good.NORV_IPC_SVC_ASYNC_URL, NngSocket::Kind::rep));
        EXPECT_TRUE(url_is_free(good.NORV_IPC_SVC_SYNC_URL, NngSocket::Kind::rep));
        // Comes after the probes on purpose: they have to see what the failed init closed by
        // itself, not what this teardown closes.
        NorvIpcSvc_IpcDeinit();
    }
    NorvIpcSvc_ConfigUrls(nullptr, 0);
    LogRecorder::clear();
    EXPECT_EQ(NorvIpcSvc_IpcInit(NorvIpcSvc_MessageHandler, 1), NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LogRecorder::count(Level::err, "IPC URL configuration is NULL"), 1u);
    EXPECT_EQ(NorvIpcSvc_IpcInit(nullptr, 1), NORV_STATUS_INVALID_PARAMETER);
    NorvIpcSvc_IpcDeinit();
}

// What a host gets from a failed Start: the status its header promises, and a line that names
// the address it could not listen on with NNG's reason.
TEST_F(ServiceTest, FailedStartNamesTheAddressAndReturnsTheDocumentedStatus) {
    configure(Transport::ipc);
    const NorvIpcSvc_Urls good = urls();
    // Holds the async address through the whole test. The last case spoils nothing and fails only
    // because of this socket.
    NngSocket squatter(NngSocket::Kind::rep);
    ASSERT_EQ(squatter.listen(good.NORV_IPC_SVC_ASYNC_URL), 0);
    const SpoiledUrls cases[] = {
        {"empty bus address", [](NorvIpcSvc_Urls& u) { u.NORV_IPC_SVC_INPROC_PUB_URL[0] = 0; }, 1,
         NORV_STATUS_ERROR, "norvIpcSvc_inprocPubInit: cannot listen on \"\": "},
        {"no publish URL", [](NorvIpcSvc_Urls&) {}, 0, NORV_STATUS_INVALID_PARAMETER,
         "NorvIpcSvc_IpcInitPub: Invalid number of pub URLs: 0 (max: 7)"},
        {"empty async URL", [](NorvIpcSvc_Urls& u) { u.NORV_IPC_SVC_ASYNC_URL[0] = 0; }, 1,
         NORV_STATUS_ERROR, "NorvIpcSvc_IpcInitAsync: Invalid IPC URL configuration"},
        {"taken async URL", [](NorvIpcSvc_Urls&) {}, 1, NORV_STATUS_ERROR,
         "NorvIpcSvc_IpcInitAsync: cannot listen on \"" + std::string(good.NORV_IPC_SVC_ASYNC_URL) +
             "\": " + nng_strerror(NNG_EADDRINUSE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure_spoiled(c, good);
        EXPECT_EQ(start(), c.status);
        // The expected text may be just the start of the logged line: for the empty bus address it
        // stops where NNG's reason begins.
        EXPECT_EQ(LogRecorder::count(Level::err, c.line), 1u);
        EXPECT_EQ(LogRecorder::count(Level::err, "NorvIpcSvc_Start: Failed with status: " +
                                                     std::to_string(c.status)),
                  1u);
        // Clears up after the failed start so that the next case begins afresh. Its status is not
        // what this test is about.
        NorvIpcSvc_Stop();
    }
}

// Every entry point that takes an address refuses one NNG would not be given here: no scheme of
// ours, or too long for the configuration's fields (a field filled to the end, unterminated, is
// the too-long case of the configuration). The line names the URL; nothing is opened.
TEST_F(ServiceTest, EveryEntryPointRefusesAUrlWithoutSchemeOrTooLongByName) {
    const std::string too_long = "ipc:///" + std::string(NORV_IPC_SVC_URL_SIZE - 7, 'a');
    ASSERT_EQ(too_long.size(), static_cast<size_t>(NORV_IPC_SVC_URL_SIZE));
    const std::string bad_urls[] = {"/tmp/x", "ipc:/tmp/x", "nosuch://where", "127.0.0.1:5555",
                                    too_long};
    // The text stops right after the URL, without a closing quote, so it does not fix what the log
    // writes next.
    auto refused_line = [](const std::string& op, const std::string& url) {
        return op + ": refusing URL \"" + url;
    };
    configure(Transport::ipc, 2);
    const NorvIpcSvc_Urls good = urls();
    struct Field {
        const char* name;
        // Returns the field inside the struct it is given, so the same code can overwrite any of
        // the four addresses.
        char* (*of)(NorvIpcSvc_Urls&);
        // Tells which stage has to refuse the field, and so which function name the log line
        // starts with.
        bool bus;
    };
    const Field fields[] = {
        {"async", [](NorvIpcSvc_Urls& u) { return u.NORV_IPC_SVC_ASYNC_URL; }, false},
        {"sync", [](NorvIpcSvc_Urls& u) { return u.NORV_IPC_SVC_SYNC_URL; }, false},
        {"second publish", [](NorvIpcSvc_Urls& u) { return u.NORV_IPC_SVC_PUB_URL[1]; }, false},
        {"bus", [](NorvIpcSvc_Urls& u) { return u.NORV_IPC_SVC_INPROC_PUB_URL; }, true},
    };
    for (const std::string& url : bad_urls) {
        SCOPED_TRACE(url);
        const std::string field_text = url.substr(0, NORV_IPC_SVC_URL_SIZE);
        LogRecorder::clear();
        // Starts as a value that is not null and is never used as a pointer, so the check below
        // proves that a failed open sets it to null.
        NorvIpcClient* client = reinterpret_cast<NorvIpcClient*>(1);
        EXPECT_EQ(NorvIpcClient_Open(url.c_str(), &client), NORV_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(client, nullptr);
        EXPECT_EQ(LogRecorder::count(Level::err, refused_line("NorvIpcClient_Open", url)), 1u);
        NorvIpcClient_Subscription* sub = nullptr;
        EXPECT_EQ(NorvIpcClient_Subscribe(
                      url.c_str(), nullptr, 0,
                      [](NorvIpc_EventId, const uint8_t*, uint32_t, void*) {}, nullptr, &sub),
                  NORV_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sub, nullptr);
        EXPECT_EQ(LogRecorder::count(Level::err, refused_line("NorvIpcClient_Subscribe", url)), 1u);

        for (const Field& f : fields) {
            SCOPED_TRACE(f.name);
            urls() = good;
            // Copied by length because the longest text fills the field to its last byte. A string
            // copy would add a terminator beyond it.
            std::memcpy(f.of(urls()), field_text.data(), field_text.size());
            // A shorter text needs its terminator, or the rest of the good address would follow
            // it: "/tmp/x" gets it at index 6. The full-length text gets none, as that index lies
            // outside the field.
            if (field_text.size() < NORV_IPC_SVC_URL_SIZE) {
                f.of(urls())[field_text.size()] = '\0';
            }
            NorvIpcSvc_ConfigUrls(&urls(), 2);
            const char* const stage = f.bus ? "norvIpcSvc_inprocPubInit" : "NorvIpcSvc_IpcInit";
            LogRecorder::clear();
            EXPECT_EQ(start(), NORV_STATUS_INVALID_PARAMETER);
            EXPECT_EQ(LogRecorder::count(Level::err, refused_line(stage, field_text)), 1u);
            // Ends the failed start first, so that the stage below is tried from a clean state.
            NorvIpcSvc_Stop();
            // The stage itself, called on its own, refuses the same way.
            LogRecorder::clear();
            EXPECT_EQ(
                f.bus ? NorvIpcSvc_InprocInit() : NorvIpcSvc_IpcInit(NorvIpcSvc_MessageHandler, 1),
                NORV_STATUS_INVALID_PARAMETER);
            EXPECT_EQ(LogRecorder::count(Level::err, refused_line(stage, field_text)), 1u);
            // Both teardowns run whichever stage was tried, so each must cope with having nothing
            // to close.
            NorvIpcSvc_InprocDeinit();
            NorvIpcSvc_IpcDeinit();
            // Nothing was left listening on the good addresses.
            NngSocket probe(NngSocket::Kind::rep);
            EXPECT_EQ(probe.listen(good.NORV_IPC_SVC_ASYNC_URL), 0);
        }
    }
    // The longest URL that fits is served, and a client reaches it.
    urls() = good;
    std::string longest = "inproc://" + velm_test::unique_name("longest");
    // Cut or padded to one character less than the field, which leaves the last byte for the
    // terminator. This is the limit case next to the refused length.
    longest.resize(NORV_IPC_SVC_URL_SIZE - 1, 'z');
    set(urls().NORV_IPC_SVC_ASYNC_URL, longest);
    NorvIpcSvc_ConfigUrls(&urls(), 2);
    ASSERT_EQ(start(), NORV_STATUS_OK);
    NorvIpcClient* client = nullptr;
    ASSERT_EQ(NorvIpcClient_Open(longest.c_str(), &client), NORV_STATUS_OK);
    uint8_t status = 1;
    uint8_t* answer = nullptr;
    uint32_t len = 0;
    // The return value tells whether the exchange worked, while the handler's own status comes
    // back through the pointer; both are checked.
    EXPECT_EQ(NorvIpcClient_Call(client, kEcho, reinterpret_cast<const uint8_t*>("ok"), 2, &status,
                                 &answer, &len),
              NORV_STATUS_OK);
    EXPECT_EQ(status, NORV_STATUS_OK);
    EXPECT_EQ(len, 2u);
    // The caller owns the answer and gives it back through the client library before closing the
    // client.
    NorvIpcClient_FreeAnswer(answer);
    NorvIpcClient_Close(client);
}

TEST_F(ServiceTest, WorkerCountZeroKeepsTheCurrentOneAndDeinitResetsIt) {
    configure(Transport::ipc);
    // Pairs of the count asked for and the count expected. The last pair is the telling one:
    // asking for 0 after a round with 3 gives 1 again, so the teardown in between has reset the
    // count.
    for (auto [asked, used] : {std::pair{0, 1}, std::pair{3, 3}, std::pair{0, 1}}) {
        LogRecorder::clear();
        ASSERT_EQ(NorvIpcSvc_IpcInit(NorvIpcSvc_MessageHandler, static_cast<uint8_t>(asked)),
                  NORV_STATUS_OK);
        EXPECT_EQ(LogRecorder::count(Level::info, "initialized successfully with " +
                                                      std::to_string(used) + " workers"),
                  1u);
        NorvIpcSvc_IpcDeinit();
        LogRecorder::clear();
        NorvIpcSvc_IpcDeinit();  // a second teardown finds nothing to close
        EXPECT_EQ(LogRecorder::count("Failed to close"), 0u);
    }
}

}  // namespace
