// 200 start/stop cycles of the service, each with clients connected (on both reply sockets and a
// subscriber, which reconnect to each start by themselves) and an in-process event listener
// attached that receives the cycle's event. No cycle may hang, and descriptors, threads and
// resident memory must not grow.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "counting_log.hpp"
#include "raw_peer.hpp"
#include "stress_scale.hpp"
#include "support/ipc_client.hpp"
#include "support/service_fixture.hpp"
#include "velm_ipc_svc.h"
#include "velm_ipc_svc_inproc.h"
#include "velm_test/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ipc_test::Bytes;
using ipc_test::NngSocket;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kWorkers = 4;
constexpr NorvIpc_EventId kCycleEvent = NORV_IPC_EVENT_TEST_1;
constexpr int kWarmupCycles = 5;
// Resident memory may move by this much without a leak (allocator arenas and caches, thread
// stacks kept for reuse). A leak of one work list, socket or thread stack per cycle over 200
// cycles is well above it.
constexpr long kRssSlackKib = 1024;

const std::vector<std::string> kListenerAttached = {"attached to"};
const std::vector<std::string> kListenerEnded = {"%s exit"};

NorvIpc_ThreadInfo* gListenerRecords = nullptr;

// The listeners' handler: the highest cycle number whose event arrived.
std::mutex gEventLock;
std::condition_variable gEventArrived;
long gHighestCycleSeen = -1;
std::uint64_t gEventsHandled = 0;
bool gBadEvent = false;

void on_event(NorvIpc_EventId event_id, const uint8_t* data, uint32_t data_len, void* ctx) {
    std::lock_guard<std::mutex> lock(gEventLock);
    ++gEventsHandled;
    std::int32_t cycle = -1;
    if (event_id != kCycleEvent || ctx != nullptr || data == nullptr || data_len != sizeof(cycle)) {
        gBadEvent = true;
    } else {
        std::memcpy(&cycle, data, sizeof(cycle));
        gHighestCycleSeen = cycle > gHighestCycleSeen ? cycle : gHighestCycleSeen;
    }
    gEventArrived.notify_all();
}

// Ends the process if a cycle overruns its budget: Stop runs on the test thread, so a hang
// there could not be failed any other way.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::milliseconds budget)
        : mBudget(budget), mThread([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQuit = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    void begin(long cycle, const char* step) {
        std::lock_guard<std::mutex> lock(mLock);
        mCycle = cycle;
        mStep = step;
        mDeadline = Clock::now() + mBudget;
        mArmed = true;
        ++mGeneration;
        mChanged.notify_all();
    }
    void step(const char* step) {
        std::lock_guard<std::mutex> lock(mLock);
        mStep = step;
    }
    void end() {
        std::lock_guard<std::mutex> lock(mLock);
        mArmed = false;
        mChanged.notify_all();
    }

  private:
    void watch() {
        std::unique_lock<std::mutex> lock(mLock);
        while (!mQuit) {
            if (!mArmed) {
                mChanged.wait(lock, [this] { return mQuit || mArmed; });
                continue;
            }
            const auto generation = mGeneration;
            if (!mChanged.wait_until(lock, mDeadline, [&] {
                    return mQuit || !mArmed || mGeneration != generation;
                })) {
                std::fprintf(stderr, "cycle %ld hangs: still in \"%s\" after %lld ms\n", mCycle,
                             mStep, static_cast<long long>(mBudget.count()));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    const std::chrono::milliseconds mBudget;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mQuit = false;
    bool mArmed = false;
    unsigned long mGeneration = 0;
    long mCycle = -1;
    const char* mStep = "";
    Clock::time_point mDeadline;
    std::thread mThread;  // last: starts once the rest is set up
};

class CyclesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mService.configure(ipc_test::Transport::ipc);
        // Clients outlive every cycle: they reconnect to each new start on their own, soon.
        for (NngSocket* s : {&mSyncClient, &mAsyncClient, &mSubscriber}) {
            ASSERT_TRUE(s->ok());
            nng_socket_set_ms(s->get(), NNG_OPT_RECONNMINT, 5);
            nng_socket_set_ms(s->get(), NNG_OPT_RECONNMAXT, 20);
        }
        ASSERT_EQ(mSyncClient.dial(mService.sync_url()), 0);
        ASSERT_EQ(mAsyncClient.dial(mService.async_url()), 0);
        ASSERT_EQ(mSubscriber.dial(mService.pub_url(0)), 0);
        // Listener records must outlive their detached threads, which end a little after the
        // cycle that made them: never freed, and held by a global.
        gListenerRecords = new NorvIpc_ThreadInfo[kWarmupCycles + cycles()]();
        mListeners = gListenerRecords;
    }

    static long cycles() { return stress::scaled_count(200, 20); }

    void echo(NngSocket& client, long cycle, std::size_t size) {
        const Bytes payload = ipc_test::pattern(size, static_cast<std::uint8_t>(cycle));
        ASSERT_EQ(client.send(ipc_test::make_request(ipc_test::kEcho, payload)), 0);
        auto [rv, bytes] = client.recv();
        ASSERT_EQ(rv, 0) << nng_strerror(rv);
        const ipc_test::Reply reply = ipc_test::parse_reply(bytes);
        ASSERT_EQ(reply.status, NORV_STATUS_OK);
        ASSERT_EQ(reply.payload, payload);
    }

    // One whole cycle; the watchdog bounds it.
    void cycle(long c) {
        mWatchdog.begin(c, "start");
        ASSERT_EQ(mService.start(kWorkers), NORV_STATUS_OK);

        mWatchdog.step("listener attach");
        const std::uint64_t attached = stress::CountingLog::count(kListenerAttached);
        ASSERT_EQ(NorvIpcSvc_CreateInternalEventListener(on_event, &mListeners[mCreated]),
                  NORV_STATUS_OK);
        ++mCreated;
        ASSERT_TRUE(
            stress::CountingLog::wait_for(kListenerAttached, attached + 1, velm_test::scaled(5s)));

        // A subscription takes effect a moment after its connection: publish until the event has
        // reached the in-process listener and the subscriber, which is then connected too.
        mWatchdog.step("event");
        const auto event_deadline = Clock::now() + velm_test::scaled(5s);
        const std::int32_t number = static_cast<std::int32_t>(c);
        bool listened = false;
        bool subscribed = false;
        while (!(listened && subscribed) && Clock::now() < event_deadline) {
            NorvIpcSvc_PublishEvent(kCycleEvent, reinterpret_cast<const uint8_t*>(&number),
                                    sizeof(number), 0);
            if (!listened) {
                std::unique_lock<std::mutex> lock(gEventLock);
                listened =
                    gEventArrived.wait_for(lock, 10ms, [&] { return gHighestCycleSeen >= c; });
            }
            subscribed = subscribed || take_events(number, 10ms);
        }
        ASSERT_TRUE(listened) << "cycle " << c << ": the event reached no listener";
        ASSERT_TRUE(subscribed) << "cycle " << c << ": the event did not reach the subscriber";

        mWatchdog.step("requests");
        echo(mSyncClient, c, 64 + static_cast<std::size_t>(c % 512));
        echo(mAsyncClient, c, 4096);
        mWatchdog.step("NorvIpcSvc_Stop");
        ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
        NorvIpcSvc_DestroyInternalEventListener(&mListeners[mCreated - 1]);
        take_events(number, 0ms);  // repeats of the event must not pile up
        mWatchdog.end();
    }

    // Takes the events the subscriber holds, waiting up to `wait` for the first; true if one
    // carried `number`.
    bool take_events(std::int32_t number, std::chrono::milliseconds wait) {
        bool seen = false;
        mSubscriber.set_recv_timeout(wait);
        for (;;) {
            void* buf = nullptr;
            size_t size = 0;
            if (nng_recv(mSubscriber.get(), &buf, &size, NNG_FLAG_ALLOC) != 0) {
                return seen;
            }
            mSubscriber.set_recv_timeout(0ms);
            const ipc_test::Reply event = ipc_test::parse_reply(
                Bytes(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size));
            nng_free(buf, size);
            ++mSubscriberEvents;
            seen = seen || (event.rv == 0 && event.cmd == kCycleEvent &&
                            event.payload.size() == sizeof(number) &&
                            std::memcmp(event.payload.data(), &number, sizeof(number)) == 0);
        }
    }

    // Every listener made so far has ended.
    void wait_for_listeners() {
        ASSERT_TRUE(stress::CountingLog::wait_for(kListenerEnded, mEndedBefore + mCreated,
                                                  velm_test::scaled(10s)))
            << stress::CountingLog::count(kListenerEnded) - mEndedBefore << " of " << mCreated
            << " listeners ended";
    }

    ipc_test::ServiceFixture mService;
    NngSocket mSyncClient{NngSocket::Kind::req};
    NngSocket mAsyncClient{NngSocket::Kind::req};
    NngSocket mSubscriber{NngSocket::Kind::sub};
    NorvIpc_ThreadInfo* mListeners = nullptr;
    long mCreated = 0;
    const std::uint64_t mEndedBefore = stress::CountingLog::count(kListenerEnded);
    std::uint64_t mSubscriberEvents = 0;
    Watchdog mWatchdog{velm_test::scaled(20s)};
};

TEST_F(CyclesTest, StartStopWithClientsConnectedAndListenerAttached) {
    // The first cycles bring up what stays for the process (NNG's threads, allocator arenas,
    // cached thread stacks): count from after them.
    for (long c = 0; c < kWarmupCycles; ++c) {
        ASSERT_NO_FATAL_FAILURE(cycle(c));
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_listeners());
    const std::size_t fds_before = stress::settled_fd_count();
    const std::size_t threads_before = stress::settled_thread_count();
    const long rss_before = stress::rss_kib();

    const long n = cycles();
    const auto started = Clock::now();
    for (long c = kWarmupCycles; c < kWarmupCycles + n; ++c) {
        ASSERT_NO_FATAL_FAILURE(cycle(c)) << "cycle " << c - kWarmupCycles;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_NO_FATAL_FAILURE(wait_for_listeners());

    std::size_t fds_after = 0;
    std::size_t threads_after = 0;
    EXPECT_TRUE(stress::wait_for_counts(fds_before, threads_before, velm_test::scaled(10s),
                                        &fds_after, &threads_after));
    EXPECT_EQ(fds_after, fds_before);
    EXPECT_EQ(threads_after, threads_before);
    const long rss_after = stress::rss_kib();
    if (stress::kRssMeaningful) {
        EXPECT_LE(rss_after, rss_before + kRssSlackKib);
    }
    {
        std::lock_guard<std::mutex> lock(gEventLock);
        EXPECT_FALSE(gBadEvent);
        std::printf(
            "[ cycles ] %ld start/stop cycles in %.1f s (%.1f ms each), scale %.2f, after "
            "%d warm-up cycles\n"
            "[ cycles ] listeners %ld created, all attached and ended; events handled %llu; "
            "subscriber caught %llu\n",
            n, seconds, 1000.0 * seconds / static_cast<double>(n), stress::scale(), kWarmupCycles,
            mCreated, static_cast<unsigned long long>(gEventsHandled),
            static_cast<unsigned long long>(mSubscriberEvents));
    }
    std::printf(
        "[ cycles ] descriptors %zu before, %zu after; threads %zu before, %zu after; "
        "VmRSS %ld KiB before, %ld KiB after (%+ld KiB, bound +%ld KiB%s)\n"
        "[ cycles ] service errors and warnings logged:\n%s",
        fds_before, fds_after, threads_before, threads_after, rss_before, rss_after,
        rss_after - rss_before, kRssSlackKib,
        stress::kRssMeaningful ? "" : ", not checked in this build",
        stress::CountingLog::problems().c_str());
    RecordProperty("cycles", std::to_string(n));
    RecordProperty("rss_growth_kib", std::to_string(rss_after - rss_before));
}

// A stop while a peer is inside its greeting (it has read ours and sent only part of its own)
// leaves no descriptor behind, over either stream transport. NNG 1.5 strands such a connection
// when its listener is closed just as a piece of the greeting comes in (the negotiation callback
// posts its next read on an aio the close has stopped, and that read never completes), keeping
// both the connection and the listening socket open for good; the library empties each listener
// of its connections before closing it. Every other cycle uses the async listener, so both reply
// sockets are covered.
class IpcRestart : public ::testing::TestWithParam<ipc_test::Transport> {};

TEST_P(IpcRestart, StopWithConnectionInGreetingLeaksNoDescriptor) {
    ipc_test::ServiceFixture svc;
    svc.configure(GetParam());
    ASSERT_EQ(svc.start(kWorkers), NORV_STATUS_OK);
    ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    const std::size_t fds_before = stress::settled_fd_count();
    const long cycles = stress::scaled_count(1000, 100);
    for (long c = 0; c < cycles; ++c) {
        ASSERT_EQ(svc.start(kWorkers), NORV_STATUS_OK);
        stress::RawPeer peer(c % 2 == 0 ? svc.sync_url() : svc.async_url());
        ASSERT_TRUE(peer.await_greeting(velm_test::scaled(5s)));
        const Bytes hello = stress::greeting(stress::kProtoReq0);
        peer.send(Bytes(hello.begin(), hello.begin() + 3));
        ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    }
    EXPECT_EQ(stress::fds_back_to(fds_before, velm_test::scaled(5s)), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, IpcRestart,
                         ::testing::Values(ipc_test::Transport::ipc, ipc_test::Transport::tcp),
                         [](const auto& param_info) {
                             return ipc_test::transport_name(param_info.param);
                         });

}  // namespace
