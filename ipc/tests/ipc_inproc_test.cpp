// The in-process event bus: listeners on their own threads, observed through their handlers and
// through the messages they log (the only signal that a detached listener has ended).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "support/ipc_client.hpp"
#include "support/log_recorder.hpp"
#include "velm_ipc_svc.h"
#include "velm_test/test_support.hpp"

namespace {

using ipc_test::Bytes;
using ipc_test::Level;
using ipc_test::LogRecorder;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velm_test::scaled;

// One handler call, kept for the test thread to inspect later. The payload is copied into data, so
// comparing it does not depend on the buffer the handler was given.
struct Received {
    int listener;
    int event;
    Bytes data;
    void* ctx;
};

// Guards gReceived, which the listener threads append to while the test thread reads it.
std::mutex gLock;
std::condition_variable gChanged;
std::vector<Received> gReceived;

// The listener number is a template argument because a plain function pointer carries no state and
// the tests expect a null ctx. listener_handler<1> and listener_handler<2> are separate functions
// that tag their records 1 and 2.
template <int N>
void listener_handler(NorvIpc_EventId id, const uint8_t* data, uint32_t len, void* ctx) {
    {
        std::lock_guard<std::mutex> guard(gLock);
        gReceived.push_back(Received{N, id, Bytes(data, data + len), ctx});
        gChanged.notify_all();
    }
}

// The caller must already hold gLock. Locking it here would deadlock, since both wait_received and
// the tests call this with that non-recursive mutex held.
std::size_t received_count(int listener, int event) {
    std::size_t n = 0;
    for (const auto& r : gReceived) {
        n += (r.listener == listener && r.event == event) ? 1 : 0;
    }
    return n;
}

// The predicate is tested before any blocking, so an event recorded earlier in the test returns
// true at once, and a timeout of zero is a plain check.
bool wait_received(int listener, int event, milliseconds timeout) {
    std::unique_lock<std::mutex> guard(gLock);
    return gChanged.wait_for(guard, timeout, [&] { return received_count(listener, event) > 0; });
}

constexpr const char* kAttached = "event_listener_thread_start attached to";
constexpr const char* kExit = "event_listener_thread_start exit\n";

class InprocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log record and gReceived are shared by all tests in the process. Leftovers from the
        // previous test would satisfy this one's waits or spoil its exact counts.
        LogRecorder::clear();
        {
            std::lock_guard<std::mutex> guard(gLock);
            gReceived.clear();
        }
        // A fresh name per test keeps a listener of one test from reaching the bus of another.
        const std::string url = "inproc://" + velm_test::unique_name("bus");
        std::strcpy(mUrls.NORV_IPC_SVC_INPROC_PUB_URL, url.c_str());
        NorvIpcSvc_ConfigUrls(&mUrls, 1);
    }
    void TearDown() override {
        // Every listener this test started must be gone before its record and the URLs go.
        for (auto& l : mListeners) {
            // This may be the second destroy of a record, as
            // DestroyedListenerEndsWithoutAnotherEvent has already destroyed its own.
            NorvIpcSvc_DestroyInternalEventListener(&l);
        }
        NorvIpcSvc_InprocDeinit();
        // The count covers exit messages since the last clear: two started listeners need two of
        // them. A test that clears the log after its listener has ended must lower mStarted to
        // match.
        EXPECT_TRUE(LogRecorder::wait_for(kExit, scaled(seconds(5)), mStarted));
        NorvIpcSvc_ConfigUrls(nullptr, 0);
    }
    // Uses EXPECT_EQ because the ASSERT macros return without a value and cannot be used in a
    // function that returns a pointer.
    NorvIpc_ThreadInfo* start_listener(NorvIpc_EventHandler handler) {
        mListeners.emplace_back();
        EXPECT_EQ(NorvIpcSvc_CreateInternalEventListener(handler, &mListeners.back()),
                  NORV_STATUS_OK);
        ++mStarted;
        return &mListeners.back();
    }

    NorvIpcSvc_Urls mUrls{};
    // Listeners and tests keep pointers to these elements. A deque leaves existing elements in
    // place on emplace_back, where a vector could move them.
    std::deque<NorvIpc_ThreadInfo> mListeners;
    std::size_t mStarted = 0;
};

TEST_F(InprocTest, OneEventReachesEveryListenerOnce) {
    ASSERT_EQ(NorvIpcSvc_InprocInit(), NORV_STATUS_OK);
    start_listener(listener_handler<1>);
    start_listener(listener_handler<2>);
    ASSERT_TRUE(LogRecorder::wait_for(kAttached, scaled(seconds(5)), 2));

    // A just-attached subscriber may still miss events: warm up until both have one.
    const Bytes payload = ipc_test::pattern(33);
    const auto deadline = std::chrono::steady_clock::now() + scaled(seconds(10));
    // Short-circuiting means listener 2 is only waited for once listener 1 has an event, so a
    // round waits about 40 ms at most before publishing again. The number of sample events each
    // listener gets varies, which is why it is not checked.
    while (!(wait_received(1, NORV_IPC_EVENT_SAMPLE, milliseconds(20)) &&
             wait_received(2, NORV_IPC_EVENT_SAMPLE, milliseconds(20))) &&
           std::chrono::steady_clock::now() < deadline) {
        NorvIpcSvc_InprocPublishEvent(NORV_IPC_EVENT_SAMPLE, nullptr, 0);
    }
    NorvIpcSvc_InprocPublishEvent(NORV_IPC_EVENT_DEVICE_CAP_MSG_READY, payload.data(), 33);
    // Published last as a marker: once it arrives, the event sent before it on the same socket has
    // had its turn, so counting that one is meaningful. The length of 5 is dropped because the
    // pointer is null.
    NorvIpcSvc_InprocPublishEvent(NORV_IPC_EVENT_TEST_2, nullptr, 5);  // no data, length 0
    ASSERT_TRUE(wait_received(1, NORV_IPC_EVENT_TEST_2, scaled(seconds(5))));
    ASSERT_TRUE(wait_received(2, NORV_IPC_EVENT_TEST_2, scaled(seconds(5))));

    std::lock_guard<std::mutex> guard(gLock);
    for (int listener : {1, 2}) {
        EXPECT_EQ(received_count(listener, NORV_IPC_EVENT_DEVICE_CAP_MSG_READY), 1u);
        EXPECT_EQ(received_count(listener, NORV_IPC_EVENT_TEST_2), 1u);
    }
    for (const auto& r : gReceived) {
        EXPECT_EQ(r.ctx, nullptr);
        if (r.event == NORV_IPC_EVENT_DEVICE_CAP_MSG_READY) {
            EXPECT_EQ(r.data, payload);
        }
        if (r.event == NORV_IPC_EVENT_TEST_2) {
            EXPECT_TRUE(r.data.empty());
        }
    }
}

TEST_F(InprocTest, DestroyedListenerEndsWithoutAnotherEvent) {
    ASSERT_EQ(NorvIpcSvc_InprocInit(), NORV_STATUS_OK);
    NorvIpc_ThreadInfo* listener = start_listener(listener_handler<1>);
    ASSERT_TRUE(LogRecorder::wait_for(kAttached, scaled(seconds(5))));
    // Nothing is published and the bus stays open, so the exit message can only result from this
    // call.
    NorvIpcSvc_DestroyInternalEventListener(listener);
    EXPECT_TRUE(LogRecorder::wait_for(kExit, scaled(seconds(2))));
}

TEST_F(InprocTest, ListenerOfAClosedBusEnds) {
    ASSERT_EQ(NorvIpcSvc_InprocInit(), NORV_STATUS_OK);
    start_listener(listener_handler<1>);
    ASSERT_TRUE(LogRecorder::wait_for(kAttached, scaled(seconds(5))));
    // The listener is not destroyed first, so closing the bus alone has to end it.
    NorvIpcSvc_InprocDeinit();
    EXPECT_TRUE(LogRecorder::wait_for(kExit, scaled(seconds(2))));
}

TEST_F(InprocTest, ListenerBeforeTheBusFailsItsDialAndEnds) {
    // No bus is listening yet. The dial runs on the listener's own thread, so its failure shows
    // only in the log and not in the returned status.
    start_listener(listener_handler<1>);  // creation itself succeeds
    EXPECT_TRUE(LogRecorder::wait_for("event_listener_thread_start failed with nng_dial - ",
                                      scaled(seconds(5))));
    EXPECT_TRUE(LogRecorder::wait_for("event_listener_thread_start: cannot dial \"" +
                                          std::string(mUrls.NORV_IPC_SVC_INPROC_PUB_URL) +
                                          "\": " + nng_strerror(NNG_ECONNREFUSED),
                                      scaled(seconds(5))));
    // Drops the dial messages so that the publish error below is counted alone. An exit message
    // may be dropped too, which is why mStarted is reset at the end.
    LogRecorder::clear();
    NorvIpcSvc_InprocPublishEvent(NORV_IPC_EVENT_SAMPLE, nullptr, 0);
    EXPECT_EQ(LogRecorder::count(Level::err, "NorvIpcSvc_InprocPublishEvent failed in nng_send\n"),
              1u);
    mStarted = 0;  // it ended at its failed dial
}

TEST_F(InprocTest, TakenAddressFailsInit) {
    // Inproc addresses are shared across the process, so holding this one first makes the listen
    // inside NorvIpcSvc_InprocInit fail with NNG_EADDRINUSE.
    ipc_test::NngSocket squatter(ipc_test::NngSocket::Kind::pub);
    ASSERT_EQ(squatter.listen(mUrls.NORV_IPC_SVC_INPROC_PUB_URL), 0);
    EXPECT_EQ(NorvIpcSvc_InprocInit(), NORV_STATUS_ERROR);
    EXPECT_EQ(LogRecorder::count(Level::err, "norvIpcSvc_inprocPubInit failed with nng_listen - "),
              1u);
    EXPECT_EQ(LogRecorder::count(Level::err, "norvIpcSvc_inprocPubInit: cannot listen on \"" +
                                                 std::string(mUrls.NORV_IPC_SVC_INPROC_PUB_URL) +
                                                 "\": " + nng_strerror(NNG_EADDRINUSE)),
              1u);
}

TEST_F(InprocTest, BadParametersAreRefused) {
    NorvIpc_ThreadInfo info{};
    EXPECT_EQ(NorvIpcSvc_CreateInternalEventListener(nullptr, &info),
              NORV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NorvIpcSvc_CreateInternalEventListener(listener_handler<1>, nullptr),
              NORV_STATUS_INVALID_PARAMETER);
    NorvIpcSvc_DestroyInternalEventListener(nullptr);
    // Two refused creations and one refused destroy, each logging once.
    EXPECT_EQ(LogRecorder::count(Level::err, "NULL ptr passed in\n"), 3u);
    // With no addresses configured, initialisation has nothing to listen on and must report an
    // error.
    NorvIpcSvc_ConfigUrls(nullptr, 0);
    EXPECT_EQ(NorvIpcSvc_InprocInit(), NORV_STATUS_ERROR);
    NorvIpcSvc_ConfigUrls(&mUrls, 1);
}

TEST_F(InprocTest, RecordsThatDoNotMatchTheirSizeNeverReachTheHandler) {
    // The bus address is the host's choice; whoever answers it, a listener reads only what came.
    ipc_test::NngSocket foreign(ipc_test::NngSocket::Kind::pub);
    ASSERT_EQ(foreign.listen(mUrls.NORV_IPC_SVC_INPROC_PUB_URL), 0);
    start_listener(listener_handler<1>);
    ASSERT_TRUE(LogRecorder::wait_for(kAttached, scaled(seconds(5))));
    Bytes claims_more = ipc_test::make_record(NORV_IPC_EVENT_TEST_1, 0, Bytes{1, 2});
    // Only two data bytes follow, so the record now claims more than was sent.
    claims_more[4] = 200;
    const Bytes good = ipc_test::make_record(NORV_IPC_EVENT_TEST_3, 0, Bytes{9});
    const auto deadline = std::chrono::steady_clock::now() + scaled(seconds(10));
    // The good record goes last in each round, so its arrival shows that the listener carries on
    // after records it refuses. Rounds repeat because a new subscriber can miss early messages.
    while (!wait_received(1, NORV_IPC_EVENT_TEST_3, milliseconds(20)) &&
           std::chrono::steady_clock::now() < deadline) {
        foreign.send(Bytes{1, 2, 3});
        foreign.send(claims_more);
        foreign.send(good);
    }
    // A zero timeout only asks how the loop ended: by delivery, or by running into its deadline.
    ASSERT_TRUE(wait_received(1, NORV_IPC_EVENT_TEST_3, milliseconds(0)));
    std::lock_guard<std::mutex> guard(gLock);
    EXPECT_EQ(received_count(1, NORV_IPC_EVENT_TEST_1), 0u);
    // A lower bound, because the number of rounds is not fixed.
    EXPECT_GE(LogRecorder::count(Level::err, "does not match the event record"), 2u);
}

}  // namespace
