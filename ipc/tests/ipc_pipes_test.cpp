// Connection counts kept from NNG's pipe events, fed here with the events each NNG behaviour
// sends: NNG 1.5.2 sends a REM_POST for a pipe closed at ADD_PRE, its documentation says no further
// event comes. Either way the count must equal the pipes let in, and the cap must let newcomers in
// again as soon as a place frees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/velm_ipc_pipes.h"
#include "internal/velm_ipc_platform.h"
#include "support/log_recorder.hpp"

namespace {

using ipc_test::Level;
using ipc_test::LogRecorder;

constexpr int kSock = 7;
constexpr unsigned kMax = 2;

// NNG's side of one socket: pipes arrive and leave, the events go to the count, and a pipe the
// count turns away is closed there, with or without a REM_POST after it.
struct FakeNng {
    NorvIpc_PipeCount count{};
    bool removal_after_refusal;
    std::uint32_t next_id = 100;

    explicit FakeNng(bool removal) : removal_after_refusal(removal) {
        NorvIpc_PipeCountReset(&count, kSock);
    }
    // The library's counts are static and keep their id lists for the process; this one goes.
    ~FakeNng() { std::free(count.ids); }
    FakeNng(const FakeNng&) = delete;
    FakeNng& operator=(const FakeNng&) = delete;
    // A newcomer; its id when let in, 0 when turned away.
    std::uint32_t arrive() {
        const std::uint32_t id = next_id++;
        if (!NorvIpc_PipeCountEvent(&count, kSock, id, NNG_PIPE_EV_ADD_PRE, kMax)) {
            if (removal_after_refusal) {
                NorvIpc_PipeCountEvent(&count, kSock, id, NNG_PIPE_EV_REM_POST, kMax);
            }
            return 0;
        }
        NorvIpc_PipeCountEvent(&count, kSock, id, NNG_PIPE_EV_ADD_POST, kMax);
        return id;
    }
    void leave(std::uint32_t id) {
        NorvIpc_PipeCountEvent(&count, kSock, id, NNG_PIPE_EV_REM_POST, kMax);
    }
    unsigned open() const { return NORV_IPC_ATOMIC_LOAD(&count.open); }
};

class PipeCountTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { LogRecorder::clear(); }
};

TEST_P(PipeCountTest, RefusalsLeaveTheCountAndTheCapRight) {
    FakeNng nng(GetParam());
    std::vector<std::uint32_t> in{nng.arrive(), nng.arrive()};
    ASSERT_NE(in[0], 0u);
    ASSERT_NE(in[1], 0u);
    // A peer over the cap that keeps coming back: turned away each time, counted never, one line.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(nng.arrive(), 0u) << "newcomer " << i;
        EXPECT_EQ(nng.open(), kMax);
    }
    EXPECT_EQ(LogRecorder::count(Level::err, "Too many connections"), 1u);

    // A place frees: the next newcomer takes it, the one after is turned away (a new line).
    nng.leave(in[0]);
    EXPECT_EQ(nng.open(), kMax - 1);
    in[0] = nng.arrive();
    EXPECT_NE(in[0], 0u);
    EXPECT_EQ(nng.arrive(), 0u);
    EXPECT_EQ(LogRecorder::count(Level::err, "Too many connections"), 2u);

    // Everyone leaves: nothing is left counted, and the places are all free again.
    nng.leave(in[0]);
    nng.leave(in[1]);
    EXPECT_EQ(nng.open(), 0u);
    EXPECT_NE(nng.arrive(), 0u);
    EXPECT_NE(nng.arrive(), 0u);
    EXPECT_EQ(nng.open(), kMax);
}

// Events of a socket closed before, coming after a new start has taken the record, and a second
// REM_POST for the same pipe, move nothing.
TEST_P(PipeCountTest, EventsOfOtherSocketsAndRepeatedRemovalsAreNotCounted) {
    FakeNng nng(GetParam());
    const std::uint32_t id = nng.arrive();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(NorvIpc_PipeCountEvent(&nng.count, kSock + 1, 1, NNG_PIPE_EV_ADD_PRE, kMax));
    NorvIpc_PipeCountEvent(&nng.count, kSock + 1, id, NNG_PIPE_EV_REM_POST, kMax);
    EXPECT_EQ(nng.open(), 1u);
    nng.leave(id);
    nng.leave(id);
    EXPECT_EQ(nng.open(), 0u);
    // The record goes to the next start's socket; the old one's late pipe is none of its business.
    NorvIpc_PipeCountReset(&nng.count, kSock + 1);
    EXPECT_TRUE(NorvIpc_PipeCountEvent(&nng.count, kSock, 999, NNG_PIPE_EV_REM_POST, kMax));
    EXPECT_EQ(nng.open(), 0u);
}

// A cap well above the first room for pipe ids: every pipe is counted and every one leaves.
TEST(PipeCountGrowthTest, ManyPipesAreCountedAndAllLeave) {
    constexpr unsigned kMany = 100;
    NorvIpc_PipeCount count{};
    NorvIpc_PipeCountReset(&count, kSock);
    for (std::uint32_t id = 1; id <= kMany; ++id) {
        ASSERT_TRUE(NorvIpc_PipeCountEvent(&count, kSock, id, NNG_PIPE_EV_ADD_PRE, kMany));
    }
    EXPECT_FALSE(NorvIpc_PipeCountEvent(&count, kSock, kMany + 1, NNG_PIPE_EV_ADD_PRE, kMany));
    EXPECT_EQ(NORV_IPC_ATOMIC_LOAD(&count.open), kMany);
    for (std::uint32_t id = kMany; id >= 1; id -= 2) {  // in another order than they came
        NorvIpc_PipeCountEvent(&count, kSock, id, NNG_PIPE_EV_REM_POST, kMany);
    }
    for (std::uint32_t id = 1; id <= kMany; id += 2) {
        NorvIpc_PipeCountEvent(&count, kSock, id, NNG_PIPE_EV_REM_POST, kMany);
    }
    EXPECT_EQ(NORV_IPC_ATOMIC_LOAD(&count.open), 0u);
    std::free(count.ids);
}

// The cap shared between users: a newcomer of a user holding fewer makes room by closing the oldest
// idle connection of the user holding the most, until both hold about as many.
class FairShareTest : public ::testing::Test {
  protected:
    static constexpr unsigned kCap = 4;
    void SetUp() override {
        LogRecorder::clear();
        NorvIpc_PipeCountReset(&mCount, kSock);
    }
    void TearDown() override {
        for (unsigned slot = 0; slot < NORV_IPC_SERVING_SLOTS; ++slot) {
            NorvIpc_PipeServing(slot, 0);
        }
        std::free(mCount.ids);
    }
    struct Arrival {
        bool let_in;
        std::uint32_t evicted;
    };
    // A newcomer of uid; its id is next_id++.
    Arrival arrive(std::int64_t uid) {
        std::uint32_t evicted = 0;
        const bool in = NorvIpc_PipeCountArrive(&mCount, kSock, mNextId++, 0, uid, kCap, &evicted);
        return {in, evicted};
    }
    unsigned open() const { return NORV_IPC_ATOMIC_LOAD(&mCount.open); }

    NorvIpc_PipeCount mCount{};
    std::uint32_t mNextId = 1;
};

TEST_F(FairShareTest, AnotherUserTakesPlacesFromTheGreediestUntilTheyAreEven) {
    constexpr std::int64_t kGreedy = 1000;
    constexpr std::int64_t kOther = 1001;
    for (unsigned i = 0; i < kCap; ++i) {
        ASSERT_TRUE(arrive(kGreedy).let_in);
    }
    // The greedy user coming back is turned away; the other user is let in twice, each time in
    // place of the greedy user's oldest connection, then the two hold half each.
    struct Step {
        std::int64_t uid;
        Arrival expected;
    };
    const Step steps[] = {
        {kGreedy, {false, 0}}, {kOther, {true, 1}},   {kOther, {true, 2}},
        {kOther, {false, 0}},  {kGreedy, {false, 0}},
    };
    for (const Step& step : steps) {
        const std::uint32_t id = mNextId;
        const Arrival got = arrive(step.uid);
        EXPECT_EQ(got.let_in, step.expected.let_in) << "newcomer " << id << " of " << step.uid;
        EXPECT_EQ(got.evicted, step.expected.evicted) << "newcomer " << id << " of " << step.uid;
        EXPECT_EQ(open(), kCap);
    }
    EXPECT_EQ(LogRecorder::count(Level::warn, "closing its oldest idle ones"), 1u);
    // The evicted pipes' removals are no places freed: they were no longer counted.
    NorvIpc_PipeCountEvent(&mCount, kSock, 1, NNG_PIPE_EV_REM_POST, kCap);
    NorvIpc_PipeCountEvent(&mCount, kSock, 2, NNG_PIPE_EV_REM_POST, kCap);
    EXPECT_EQ(open(), kCap);
    EXPECT_FALSE(arrive(kOther).let_in);
}

TEST_F(FairShareTest, RootAndTheServicesOwnUserAreNeverEvictedAndAlwaysMakeRoom) {
    const std::int64_t self = ::geteuid();
    // Root's newcomer (and the service's own) takes the place of another user's oldest.
    ASSERT_TRUE(arrive(0).let_in);
    ASSERT_TRUE(arrive(self).let_in);
    ASSERT_TRUE(arrive(2000).let_in);  // id 3
    ASSERT_TRUE(arrive(2000).let_in);  // id 4
    Arrival got = arrive(0);
    EXPECT_TRUE(got.let_in);
    EXPECT_EQ(got.evicted, 3u);
    got = arrive(self);
    EXPECT_TRUE(got.let_in);
    EXPECT_EQ(got.evicted, 4u);
    // Only exempt users left: nobody makes room, whoever comes.
    for (const std::int64_t uid : {std::int64_t{0}, self, std::int64_t{2000}, std::int64_t{-1}}) {
        got = arrive(uid);
        EXPECT_FALSE(got.let_in) << uid;
        EXPECT_EQ(got.evicted, 0u) << uid;
    }
}

TEST_F(FairShareTest, AConnectionBeingServedIsNotTheOneClosed) {
    for (unsigned i = 0; i < kCap; ++i) {
        ASSERT_TRUE(arrive(3000).let_in);  // ids 1..4
    }
    NorvIpc_PipeServing(0, 1);
    NorvIpc_PipeServing(NORV_IPC_SERVING_SLOTS - 1, 2);
    Arrival got = arrive(-1);  // a peer without credentials counts as a user of its own
    EXPECT_TRUE(got.let_in);
    EXPECT_EQ(got.evicted, 3u) << "the oldest idle one";
    // Every connection of the greediest being served: the newcomer waits its turn.
    NorvIpc_PipeServing(1, 4);
    got = arrive(3001);
    EXPECT_FALSE(got.let_in);
    EXPECT_EQ(got.evicted, 0u);
    NorvIpc_PipeServing(0, 0);
    got = arrive(3001);
    EXPECT_TRUE(got.let_in);
    EXPECT_EQ(got.evicted, 1u) << "served no more, and the oldest";
}

INSTANTIATE_TEST_SUITE_P(NngBehaviours, PipeCountTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "RemovalAfterRefusal" : "NoEventAfterRefusal";
                         });

}  // namespace

// The pipes of each listener of a socket are told apart, as they come and go, and a record that
// counts another socket now counts none of the old one's.
TEST(PipeCountListenerTest, EachListenersPipesAreCountedApart) {
    NorvIpc_PipeCount count{};
    NorvIpc_PipeCountReset(&count, kSock);
    constexpr int kOld = 3;
    constexpr int kNew = 4;
    const struct {
        std::uint32_t pipe;
        int listener;
    } arrivals[] = {{1, kOld}, {2, kOld}, {3, kNew}, {4, kOld}, {5, 0}};
    for (const auto& a : arrivals) {
        ASSERT_TRUE(
            NorvIpc_PipeCountEventOf(&count, kSock, a.pipe, a.listener, NNG_PIPE_EV_ADD_PRE, 8));
    }
    EXPECT_EQ(NorvIpc_PipeCountOfListener(&count, kSock, kOld, nullptr, 0), 3u);
    EXPECT_EQ(NorvIpc_PipeCountOfListener(&count, kSock, kNew, nullptr, 0), 1u);
    std::uint32_t ids[2] = {0, 0};
    EXPECT_EQ(NorvIpc_PipeCountOfListener(&count, kSock, kOld, ids, 2), 3u);
    EXPECT_EQ(ids[0] + ids[1], 1u + 2u) << "the first two of the old listener's pipes";
    // Removals move the others' places around: each still counts for its own listener.
    NorvIpc_PipeCountEventOf(&count, kSock, 1, kOld, NNG_PIPE_EV_REM_POST, 8);
    NorvIpc_PipeCountEvent(&count, kSock, 2, NNG_PIPE_EV_REM_POST, 8);
    EXPECT_EQ(NorvIpc_PipeCountOfListener(&count, kSock, kOld, nullptr, 0), 1u);
    EXPECT_EQ(NorvIpc_PipeCountOfListener(&count, kSock, kNew, nullptr, 0), 1u);
    EXPECT_EQ(NorvIpc_PipeCountOfListener(&count, kSock + 1, kNew, nullptr, 0), 0u);
    NorvIpc_PipeCountEvent(&count, kSock, 4, NNG_PIPE_EV_REM_POST, 8);
    EXPECT_EQ(NorvIpc_PipeCountOfListener(&count, kSock, kOld, nullptr, 0), 0u);
    NorvIpc_PipeCountReset(&count, kSock + 1);
    EXPECT_EQ(NorvIpc_PipeCountOfListener(&count, kSock, kNew, nullptr, 0), 0u);
    std::free(count.ids);
}
