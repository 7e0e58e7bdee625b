// Bounded socket close: a close NNG does not finish in time is left running on its own thread, the
// caller goes on at the bound, and the record the two share is freed once, by whoever is last (the
// sanitizer builds check that). NNG frees closed connections on its reaper thread and runs a
// socket's REM_POST pipe callback there; a callback that blocks stands in for a stuck reaper.
//
// Then what uses it: Stop (in either thread mode), the end of a bus listener, and a client's Close
// and Unsubscribe stay bounded when NNG never finishes a close. The library is compiled into this
// test with the hold on closes (NorvIpc_CloseHold), which keeps every close from reaching NNG while
// it is on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/velm_ipc_nng15_defences.h"
#include "support/ipc_client.hpp"
#include "support/log_recorder.hpp"
#include "support/service_fixture.hpp"
#include "velm_ipc_client.h"
#include "velm_ipc_svc.h"
#include "velm_test/test_support.hpp"

#include <nng/protocol/reqrep0/rep.h>

namespace {

using ipc_test::Level;
using ipc_test::LogRecorder;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds the reaper in a socket's REM_POST callback until released.
struct Reaper {
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    bool held = false;
    bool released = false;

    static void on_pipe(nng_pipe, nng_pipe_ev ev, void* arg) {
        auto* self = static_cast<Reaper*>(arg);
        std::unique_lock<std::mutex> guard(self->lock);
        if (ev == NNG_PIPE_EV_ADD_POST) {
            self->connected = true;
        } else {
            self->held = true;
            self->changed.notify_all();
            self->changed.wait(guard, [&] { return self->released; });
        }
        self->changed.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

// A rep socket on an inproc address with one connected client.
struct Pair {
    nng_socket rep = NNG_SOCKET_INITIALIZER;
    ipc_test::NngSocket req{ipc_test::NngSocket::Kind::req};

    explicit Pair(Reaper* reaper) {
        const std::string url = "inproc://" + velm_test::unique_name("close");
        EXPECT_EQ(nng_rep0_open(&rep), 0);
        if (reaper != nullptr) {
            nng_pipe_notify(rep, NNG_PIPE_EV_ADD_POST, &Reaper::on_pipe, reaper);
            nng_pipe_notify(rep, NNG_PIPE_EV_REM_POST, &Reaper::on_pipe, reaper);
        }
        EXPECT_EQ(nng_listen(rep, url.c_str(), nullptr, 0), 0);
        EXPECT_EQ(req.dial(url), 0);
    }
};

// Cases run in this order in one process: the abandoned close makes the next ones short.
TEST(CloseTest, ACloseThatEndsInTimeIsPlain) {
    LogRecorder::clear();
    Pair pair(nullptr);
    EXPECT_EQ(NorvIpc_CloseSocket(pair.rep), 0);
    EXPECT_EQ(nng_close(pair.rep), NNG_ECLOSED) << "the socket was closed";
    EXPECT_FALSE(NorvIpc_CloseStuck());
    EXPECT_EQ(LogRecorder::count(Level::err, ""), 0u);
}

TEST(CloseTest, ACloseThatHangsIsLeftRunningAndTheCallerGoesOnAtTheBound) {
    LogRecorder::clear();
    Reaper reaper;
    Pair pair(&reaper);
    {
        std::unique_lock<std::mutex> guard(reaper.lock);
        ASSERT_TRUE(reaper.changed.wait_for(guard, velm_test::scaled(5s),
                                            [&] { return reaper.connected; }));
    }
    const auto begin = Clock::now();
    EXPECT_EQ(NorvIpc_CloseSocket(pair.rep), NNG_ETIMEDOUT);
    const auto took = Clock::now() - begin;
    {
        std::lock_guard<std::mutex> guard(reaper.lock);
        EXPECT_TRUE(reaper.held) << "the close did not reach the reaper";
    }
    EXPECT_GE(took, std::chrono::milliseconds(NORV_IPC_CLOSE_TIMEOUT_MS));
    EXPECT_LT(took, velm_test::scaled(std::chrono::milliseconds(NORV_IPC_CLOSE_TIMEOUT_MS) + 2s));
    EXPECT_TRUE(NorvIpc_CloseStuck());
    EXPECT_EQ(LogRecorder::count(Level::err, "did not end within"), 1u);

    // Later closes get the short bound; one that has nothing for the reaper still ends in time.
    nng_socket lone;
    ASSERT_EQ(nng_rep0_open(&lone), 0);
    EXPECT_EQ(NorvIpc_CloseSocket(lone), 0);

    // Once the reaper goes on, the abandoned close ends on its thread and frees its record.
    reaper.release();
}

constexpr const char* kRestart = "NNG can no longer close connections in this process; restart it";

// Closes are held from construction until release (or the end of the scope); the held ones then
// go on to NNG, end on their threads and free their records.
struct HeldCloses {
    unsigned before = NorvIpc_ClosesHeld();
    HeldCloses() { NorvIpc_CloseHold(true); }
    ~HeldCloses() { NorvIpc_CloseHold(false); }
    unsigned held() const { return NorvIpc_ClosesHeld() - before; }
};

// What an abandoned close costs at most: the first one waits out the full bound (later ones in
// the same process the short one), the rest of the teardown is quick.
std::chrono::milliseconds abandoned_close_bound() {
    return velm_test::scaled(std::chrono::milliseconds(NORV_IPC_CLOSE_TIMEOUT_MS) + 2s);
}

// Stop, in either thread mode, while no close reaches NNG: every socket's close is abandoned at
// its bound, the synchronous loop still ends (its wait in NNG is stopped, not left to the close),
// a main-thread Start returns, and one error line says that the process should be restarted.
class StopWithStuckCloseTest : public ::testing::TestWithParam<bool>,
                               public ipc_test::ServiceFixture {};

TEST_P(StopWithStuckCloseTest, StopReturnsWithinTheBound) {
    const bool main_thread = GetParam();
    LogRecorder::clear();
    configure(ipc_test::Transport::ipc);
    NorvIpcSvc_RegisterFeature(ipc_test::register_test_commands, ipc_test::no_stop);
    std::promise<norv_statusCode_t> started;
    std::future<norv_statusCode_t> start_result = started.get_future();
    std::thread host;
    if (main_thread) {
        host = std::thread([&] { started.set_value(NorvIpcSvc_Start(true, 1)); });
    } else {
        started.set_value(NorvIpcSvc_Start(false, 1));
        ASSERT_EQ(start_result.get(), NORV_STATUS_OK);
    }
    // Served: the synchronous loop waits in NNG for the next request.
    ipc_test::NngSocket client(ipc_test::NngSocket::Kind::req);
    ASSERT_EQ(client.dial(sync_url()), 0);
    ASSERT_EQ(ipc_test::echo_on(client, velm_test::scaled(5s)), "");

    norv_statusCode_t stop_status = NORV_STATUS_OK;
    Clock::duration took{};
    unsigned held = 0;
    {
        HeldCloses hold;
        const auto begin = Clock::now();
        stop_status = NorvIpcSvc_Stop();
        took = Clock::now() - begin;
        held = hold.held();
    }
    if (main_thread) {
        const bool returned =
            start_result.wait_for(velm_test::scaled(2s)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the main-thread Start did not return";
        if (returned) {
            EXPECT_NE(start_result.get(), NORV_STATUS_OK);
            host.join();
        } else {
            host.detach();  // blocked in NNG for good; the process ends with it
        }
    }
    EXPECT_EQ(stop_status, NORV_STATUS_TIMEOUT);
    EXPECT_LT(took, abandoned_close_bound());
    EXPECT_GE(held, 4u) << "the bus, the synchronous, publish and asynchronous sockets";
    EXPECT_EQ(LogRecorder::count(Level::err, kRestart), 1u);
}

INSTANTIATE_TEST_SUITE_P(ThreadModes, StopWithStuckCloseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "MainThread" : "DedicatedThread";
                         });

void ignore_event(NorvIpc_EventId, const uint8_t*, uint32_t, void*) {}

// Destroying a bus listener whose socket NNG never finishes closing: it returns within the
// listener's receive time-out and the close's bound, and says that the process should be
// restarted; the record is the caller's again.
TEST(BusListenerWithStuckCloseTest, DestroyReturnsWithinTheBound) {
    LogRecorder::clear();
    ipc_test::ServiceFixture service;
    service.configure(ipc_test::Transport::inproc);
    ASSERT_EQ(service.start(), NORV_STATUS_OK);
    NorvIpc_ThreadInfo listener{};
    ASSERT_EQ(NorvIpcSvc_CreateInternalEventListener(ignore_event, &listener), NORV_STATUS_OK);
    ASSERT_TRUE(LogRecorder::wait_for("attached to", velm_test::scaled(5s)));

    Clock::duration took{};
    unsigned held = 0;
    {
        HeldCloses hold;
        const auto begin = Clock::now();
        NorvIpcSvc_DestroyInternalEventListener(&listener);
        took = Clock::now() - begin;
        held = hold.held();
    }
    EXPECT_EQ(held, 1u) << "the listener's own socket";
    EXPECT_LT(took, abandoned_close_bound() + std::chrono::milliseconds(200));
    EXPECT_EQ(listener.thread_hdl, nullptr);
    EXPECT_EQ(LogRecorder::count(Level::err, kRestart), 1u);
}

// A client that has had its answer and a subscription that has had its event, whose sockets NNG
// never finishes closing: Close and Unsubscribe each return within the close's bound and say that
// the process should be restarted.
TEST(ClientWithStuckCloseTest, CloseAndUnsubscribeReturnWithinTheBound) {
    LogRecorder::clear();
    ipc_test::ServiceFixture service;
    service.configure(ipc_test::Transport::ipc);
    ASSERT_EQ(service.start(), NORV_STATUS_OK);
    NorvIpcClient* client = nullptr;
    ASSERT_EQ(NorvIpcClient_Open(service.sync_url().c_str(), &client), NORV_STATUS_OK);
    const std::uint8_t data[] = {1};
    std::uint8_t status = 0;
    std::uint8_t* answer = nullptr;
    std::uint32_t len = 0;
    ASSERT_EQ(NorvIpcClient_Call(client, ipc_test::kEcho, data, 1, &status, &answer, &len),
              NORV_STATUS_OK);
    NorvIpcClient_FreeAnswer(answer);
    std::promise<void> seen;
    std::atomic<bool> first{true};
    struct Seen {
        std::promise<void>* seen;
        std::atomic<bool>* first;
    } arg{&seen, &first};
    NorvIpcClient_Subscription* sub = nullptr;
    ASSERT_EQ(NorvIpcClient_Subscribe(
                  service.pub_url(0).c_str(), nullptr, 0,
                  [](NorvIpc_EventId, const std::uint8_t*, std::uint32_t, void* p) {
                      auto* self = static_cast<Seen*>(p);
                      if (self->first->exchange(false)) {
                          self->seen->set_value();
                      }
                  },
                  &arg, &sub),
              NORV_STATUS_OK);
    auto event = seen.get_future();
    const auto end = Clock::now() + velm_test::scaled(5s);
    do {  // published until seen: the subscription connects in the background
        NorvIpcSvc_PublishEvent(NORV_IPC_EVENT_GENERATOR_TEST, data, sizeof(data), 0);
    } while (event.wait_for(10ms) != std::future_status::ready && Clock::now() < end);
    ASSERT_EQ(event.wait_for(0ms), std::future_status::ready);

    Clock::duration took{};
    unsigned held = 0;
    {
        HeldCloses hold;
        const auto begin = Clock::now();
        NorvIpcClient_Close(client);
        NorvIpcClient_Unsubscribe(sub);
        took = Clock::now() - begin;
        held = hold.held();
    }
    EXPECT_EQ(held, 2u) << "the client's and the subscription's sockets";
    EXPECT_LT(took, abandoned_close_bound());
    EXPECT_EQ(LogRecorder::count(Level::err, "NorvIpcClient_Close: " + std::string(kRestart)), 1u);
    EXPECT_EQ(LogRecorder::count(Level::err, "NorvIpcClient_Unsubscribe: " + std::string(kRestart)),
              1u);
}

}  // namespace
