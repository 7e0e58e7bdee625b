// 200 start/stop cycles of the service, each with clients connected (on both reply sockets and a
// subscriber, which reconnect to each start by themselves) and an in-process event listener
// attached that receives the cycle's event. No cycle may hang, and descriptors, threads and
// resident memory must not grow. A sibling (disabled, see there) bounds each Stop while eight
// clients keep sending and a slow handler is in flight; both share the fixture's counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counting_log.hpp"
#include "nng_guard.hpp"
#include "nng_state.hpp"
#include "stress_scale.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_peer.hpp"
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
// With eight clients sending through every cycle, the allocator's arenas and the stacks of the
// threads that close sockets settle higher: +1.5 MiB after 100 cycles, +1.9 after 200, +2.1 after
// 400 here, counted from the warm-up (the test counts from the middle of its run). A leak of a
// request, connection or thread per cycle keeps growing past this.
constexpr long kRssSlackSendingKib = 3 * 1024;

// The Stop-bound cycles: clients sending all along, and every few cycles a handler still
// running when Stop is called.
constexpr int kSendingClients = 8;
constexpr auto kSlowHandler = std::chrono::milliseconds(300);
constexpr long kSlowEvery = 4;

// The clients live in the service's process, so every dial that a stopped service refuses is
// freed by the same NNG reaper that Stop's closes wait for, and NNG 1.5.2 keeps such a dial's
// descriptor in its poller until then. A dozen dialers retrying every few milliseconds (some 700
// refused dials a second) swamp the two under ThreadSanitizer until a close outlasts its bound.
// They come back at about NNG's default pace instead.
void gentle_reconnect(NngSocket& sock) {
    nng_socket_set_ms(sock.get(), NNG_OPT_RECONNMINT, 50);
    nng_socket_set_ms(sock.get(), NNG_OPT_RECONNMAXT, 100);
}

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
            gentle_reconnect(*s);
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

        mWatchdog.step("event");
        ASSERT_NO_FATAL_FAILURE(publish_until_heard(c, true));

        mWatchdog.step("requests");
        echo(mSyncClient, c, 64 + static_cast<std::size_t>(c % 512));
        echo(mAsyncClient, c, 4096);
        mWatchdog.step("NorvIpcSvc_Stop");
        ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
        NorvIpcSvc_DestroyInternalEventListener(&mListeners[mCreated - 1]);
        take_events(static_cast<std::int32_t>(c), 0ms);  // repeats of the event must not pile up
        mWatchdog.end();
    }

    // A subscription takes effect a moment after its connection: publishes cycle c's event until
    // it has reached the subscriber (which is then connected too) and, with `listener`, the
    // in-process listener.
    void publish_until_heard(long c, bool listener) {
        const auto event_deadline = Clock::now() + velm_test::scaled(5s);
        const std::int32_t number = static_cast<std::int32_t>(c);
        bool listened = !listener;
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

    // What the process holds once the warm-up cycles have ended; checked again after the run.
    struct Baseline {
        std::size_t fds = 0;
        std::size_t threads = 0;
        long rss_kib = 0;
    };
    static Baseline take_baseline() {
        return Baseline{stress::settled_fd_count(), stress::settled_thread_count(),
                        stress::rss_kib()};
    }
    // Descriptors and threads back at `before` (waiting for those released late), resident memory
    // within the slack; prints the figures.
    static void expect_back_at(const Baseline& before, long rss_slack_kib = kRssSlackKib) {
        Baseline after;
        EXPECT_TRUE(stress::wait_for_counts(before.fds, before.threads, velm_test::scaled(10s),
                                            &after.fds, &after.threads));
        EXPECT_EQ(after.fds, before.fds);
        EXPECT_EQ(after.threads, before.threads);
        after.rss_kib = stress::rss_kib();
        if (stress::kRssMeaningful) {
            EXPECT_LE(after.rss_kib, before.rss_kib + rss_slack_kib);
        }
        std::printf(
            "[ cycles ] descriptors %zu before, %zu after; threads %zu before, %zu after; "
            "VmRSS %ld KiB before, %ld KiB after (%+ld KiB, bound +%ld KiB%s)\n",
            before.fds, after.fds, before.threads, after.threads, before.rss_kib, after.rss_kib,
            after.rss_kib - before.rss_kib, rss_slack_kib,
            stress::kRssMeaningful ? "" : ", not checked in this build");
        ::testing::Test::RecordProperty("rss_growth_kib",
                                        std::to_string(after.rss_kib - before.rss_kib));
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
    const Baseline before = take_baseline();
    const std::uint64_t errors_before = stress::CountingLog::count_level(1);

    const long n = cycles();
    const auto started = Clock::now();
    for (long c = kWarmupCycles; c < kWarmupCycles + n; ++c) {
        ASSERT_NO_FATAL_FAILURE(cycle(c)) << "cycle " << c - kWarmupCycles;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_NO_FATAL_FAILURE(wait_for_listeners());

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
    expect_back_at(before);
    // A Stop is the loops' ordinary end: it logs no error.
    EXPECT_EQ(stress::CountingLog::count_level(1), errors_before);
    std::printf("[ cycles ] service errors and warnings logged:\n%s",
                stress::CountingLog::problems().c_str());
    RecordProperty("cycles", std::to_string(n));
}

// Clients that keep sending through the Stop-bound cycles, each on a socket of its own that
// reconnects to every start by itself; every answer is sorted here.
struct Answers {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> ok{0};       // echoed byte for byte
    std::atomic<std::uint64_t> refused{0};  // NORV_STATUS_UNINITIALIZED: came while stopping
    std::atomic<std::uint64_t> dropped{0};  // no answer within the client's time-out
    std::atomic<std::uint64_t> wrong{0};    // anything else
    std::mutex lock;
    std::condition_variable answered;  // after each echo
};

void keep_sending(NngSocket& sock, int id, const std::atomic<bool>& quit, Answers& answers,
                  std::atomic<std::uint64_t>& echoed) {
    std::uint8_t seed = static_cast<std::uint8_t>(id * 41);
    while (!quit.load()) {
        const Bytes payload = ipc_test::pattern(16 + (seed * 37u) % 2048, seed);
        ++seed;
        ++answers.sent;
        if (sock.send(ipc_test::make_request(ipc_test::kEcho, payload)) != 0) {
            ++answers.dropped;
            continue;
        }
        auto [rv, bytes] = sock.recv();
        const ipc_test::Reply reply = ipc_test::parse_reply(bytes);
        if (rv != 0) {
            ++answers.dropped;
        } else if (reply.rv != 0 || reply.cmd != ipc_test::kEcho) {
            ++answers.wrong;
        } else if (reply.status == NORV_STATUS_OK && reply.payload == payload) {
            ++answers.ok;
            {
                std::lock_guard<std::mutex> lock(answers.lock);
                ++echoed;
            }
            answers.answered.notify_all();
        } else if (reply.status == NORV_STATUS_UNINITIALIZED && reply.payload.empty()) {
            ++answers.refused;
        } else {
            ++answers.wrong;
        }
    }
}

// The slow handler's runs: how many began, and when the last one ended.
std::mutex gSlowLock;
std::condition_variable gSlowBegan;
std::uint64_t gSlowRuns = 0;
Clock::time_point gSlowLastEnd{};

norv_statusCode_t slow_handler(const Bytes&) {
    {
        std::lock_guard<std::mutex> lock(gSlowLock);
        ++gSlowRuns;
    }
    gSlowBegan.notify_all();
    std::this_thread::sleep_for(kSlowHandler);  // the handler's work, not a synchronisation
    std::lock_guard<std::mutex> lock(gSlowLock);
    gSlowLastEnd = Clock::now();
    return NORV_STATUS_OK;
}

// Stop is orderly and bounded while clients keep sending: it returns within 2 s beyond the
// longest handler then running, requests that come while it runs are refused with
// NORV_STATUS_UNINITIALIZED (or, once the sockets are closed, dropped; a req0 client sends them
// again to the next start), it logs no error, and nothing grows over the cycles.
//
// On NNG 1.5.2 a Stop here once hung within a few cycles (a connection closed while a request
// arrived on it leaves NNG's reaper waiting for ever): listeners are now emptied before they are
// closed, and a close that NNG still does not finish is left to it after a bound, Stop returning
// NORV_STATUS_TIMEOUT (the test fails on that).
TEST_F(CyclesTest, StopIsBoundedWhileClientsKeepSending) {
    SKIP_WITHOUT_NNG_GUARD();
    ipc_test::gHook = slow_handler;
    Answers answers;
    std::atomic<bool> quit{false};
    std::vector<NngSocket> sockets;
    std::vector<std::atomic<std::uint64_t>> echoed(kSendingClients);
    for (int i = 0; i < kSendingClients; ++i) {
        sockets.emplace_back(NngSocket::Kind::req);
        gentle_reconnect(sockets.back());
        ASSERT_EQ(sockets.back().dial(i % 2 == 0 ? mService.sync_url() : mService.async_url()), 0);
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < kSendingClients; ++i) {
        clients.emplace_back(keep_sending, std::ref(sockets[static_cast<std::size_t>(i)]), i,
                             std::cref(quit), std::ref(answers),
                             std::ref(echoed[static_cast<std::size_t>(i)]));
    }
    struct Joiner {
        std::atomic<bool>& quit;
        std::vector<std::thread>& threads;
        ~Joiner() {
            quit = true;
            for (auto& t : threads) {
                t.join();
            }
        }
    } joiner{quit, clients};

    // One cycle; the figures of its Stop.
    std::int64_t longest_stop_ms = 0;
    std::int64_t longest_beyond_ms = 0;
    long slow_stops = 0;
    auto run_cycle = [&](long c) {
        mWatchdog.begin(c, "start");
        ASSERT_EQ(mService.start(kWorkers), NORV_STATUS_OK);

        // Every client is back (it has been answered by this start), and so is the subscriber.
        mWatchdog.step("clients back");
        std::vector<std::uint64_t> before(kSendingClients);
        {
            std::unique_lock<std::mutex> lock(answers.lock);
            for (int i = 0; i < kSendingClients; ++i) {
                before[static_cast<std::size_t>(i)] = echoed[static_cast<std::size_t>(i)];
            }
            ASSERT_TRUE(answers.answered.wait_for(lock, velm_test::scaled(5s),
                                                  [&] {
                                                      for (int i = 0; i < kSendingClients; ++i) {
                                                          if (echoed[static_cast<std::size_t>(i)] ==
                                                              before[static_cast<std::size_t>(i)]) {
                                                              return false;
                                                          }
                                                      }
                                                      return true;
                                                  }))
                << "cycle " << c << ": not every client was answered\nNNG's counts:\n"
                << stress::nng_state();
        }
        mWatchdog.step("event");
        ASSERT_NO_FATAL_FAILURE(publish_until_heard(c, false));

        // Some cycles stop while a slow handler runs, on one socket or the other.
        const bool slow = c % kSlowEvery == 0;
        if (slow) {
            mWatchdog.step("slow handler");
            std::unique_lock<std::mutex> lock(gSlowLock);
            const std::uint64_t runs = gSlowRuns;
            NngSocket& client = (c / kSlowEvery) % 2 == 0 ? mSyncClient : mAsyncClient;
            ASSERT_EQ(client.send(ipc_test::make_request(ipc_test::kHook, Bytes{})), 0)
                << "cycle " << c << "\n"
                << stress::CountingLog::problems() << "NNG's counts:\n"
                << stress::nng_state();
            ASSERT_TRUE(
                gSlowBegan.wait_for(lock, velm_test::scaled(5s), [&] { return gSlowRuns > runs; }));
        }
        mWatchdog.step("NorvIpcSvc_Stop");
        const auto stop_began = Clock::now();
        ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
        const auto stop_ended = Clock::now();
        mWatchdog.end();

        // A handler that ran into the Stop (the slow one, or a resend of it a client made to
        // this start) is waited for; the bound is on what comes after it.
        Clock::time_point handler_end;
        {
            std::lock_guard<std::mutex> lock(gSlowLock);
            handler_end = std::max(stop_began, gSlowLastEnd);
        }
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        longest_stop_ms = std::max<std::int64_t>(longest_stop_ms, ms(stop_ended - stop_began));
        longest_beyond_ms = std::max<std::int64_t>(longest_beyond_ms, ms(stop_ended - handler_end));
        slow_stops += handler_end > stop_began ? 1 : 0;
    };

    for (long c = 0; c < kWarmupCycles; ++c) {
        ASSERT_NO_FATAL_FAILURE(run_cycle(c));
    }
    const Baseline baseline = take_baseline();
    const std::uint64_t errors_before = stress::CountingLog::count_level(1);
    const std::uint64_t warnings_before = stress::CountingLog::count_level(2);
    longest_stop_ms = 0;
    longest_beyond_ms = 0;
    slow_stops = 0;

    const long n = stress::scaled_count(100, 10);
    const auto started = Clock::now();
    // Resident memory is measured from the middle of the run: on a machine short of CPU it was
    // still settling after the warm-up (9,560 KiB there once, against 12,600-12,900 KiB on two
    // quiet cores, and the usual 13,600 KiB at the end), while a leak per cycle shows over any
    // half of the run.
    Baseline from_middle = baseline;
    for (long c = kWarmupCycles; c < kWarmupCycles + n; ++c) {
        ASSERT_NO_FATAL_FAILURE(run_cycle(c)) << "cycle " << c - kWarmupCycles;
        if (c == kWarmupCycles + n / 2) {
            from_middle.rss_kib = stress::rss_kib();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    EXPECT_LE(longest_beyond_ms, velm_test::scaled(2s).count())
        << "a Stop took too long beyond the handler it waited for";
    EXPECT_GT(slow_stops, 0) << "no Stop had a slow handler to wait for";
    EXPECT_EQ(answers.wrong.load(), 0u);
    EXPECT_GT(answers.refused.load(), 0u) << "no request came while a Stop waited for a handler";
    EXPECT_EQ(stress::CountingLog::count_level(1), errors_before)
        << stress::CountingLog::problems();
    // Every listener is emptied of its connections before its close (a warning names one that was
    // closed with some still open, which is what leaves NNG 1.5 racing a greeting or a request):
    // the asynchronous one too, whose connections stop reading once its workers are gone.
    EXPECT_EQ(stress::CountingLog::count_level(2), warnings_before)
        << stress::CountingLog::problems();
    // The clients run on, reconnecting: the counts hold with them in place.
    expect_back_at(from_middle, kRssSlackSendingKib);
    std::printf(
        "[ stop ] %ld cycles in %.1f s (%.1f ms each), scale %.2f, %d clients sending; "
        "%ld stops waited for a slow handler (%lld ms)\n"
        "[ stop ] longest Stop %lld ms, longest beyond the handler it waited for %lld ms "
        "(bound %lld ms)\n"
        "[ stop ] requests %llu: echoed %llu, refused while stopping %llu, dropped %llu, "
        "wrong %llu\n",
        n, seconds, 1000.0 * seconds / static_cast<double>(n), stress::scale(), kSendingClients,
        slow_stops, static_cast<long long>(kSlowHandler.count()),
        static_cast<long long>(longest_stop_ms), static_cast<long long>(longest_beyond_ms),
        static_cast<long long>(velm_test::scaled(2s).count()),
        static_cast<unsigned long long>(answers.sent.load()),
        static_cast<unsigned long long>(answers.ok.load()),
        static_cast<unsigned long long>(answers.refused.load()),
        static_cast<unsigned long long>(answers.dropped.load()),
        static_cast<unsigned long long>(answers.wrong.load()));
    RecordProperty("longest_stop_beyond_handler_ms", std::to_string(longest_beyond_ms));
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
    SKIP_WITHOUT_NNG_GUARD();
    ipc_test::ServiceFixture svc;
    svc.configure(GetParam());
    ASSERT_EQ(svc.start(kWorkers), NORV_STATUS_OK);
    ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    const std::size_t fds_before = stress::settled_fd_count();
    const long cycles = stress::scaled_count(1000, 100);
    for (long c = 0; c < cycles; ++c) {
        ASSERT_EQ(svc.start(kWorkers), NORV_STATUS_OK) << "cycle " << c << "\n"
                                                       << stress::CountingLog::problems();
        ipc_test::RawPeer peer(c % 2 == 0 ? svc.sync_url() : svc.async_url());
        ASSERT_TRUE(peer.await_greeting(velm_test::scaled(5s)));
        const Bytes hello = ipc_test::greeting(ipc_test::kProtoReq0);
        peer.send(Bytes(hello.begin(), hello.begin() + 3));
        ASSERT_EQ(NorvIpcSvc_Stop(), NORV_STATUS_OK);
    }
    EXPECT_EQ(stress::fds_back_to(fds_before, velm_test::scaled(5s)), "")
        << stress::CountingLog::problems();
}

INSTANTIATE_TEST_SUITE_P(Transports, IpcRestart,
                         ::testing::Values(ipc_test::Transport::ipc, ipc_test::Transport::tcp),
                         [](const auto& param_info) {
                             return ipc_test::transport_name(param_info.param);
                         });

}  // namespace
