// The bound on the error lines peers can provoke, driven on a clock of the test's own: a burst is
// written, a flood is then counted and told once a minute, and a pause ends the quiet.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/velm_ipc_log_limit.h"
#include "support/log_recorder.hpp"

namespace {

using ipc_test::Level;
using ipc_test::LogRecorder;

constexpr const char* kOp = "NorvIpcSvc_AsyncCb";
constexpr const char* kSummary = "more malformed requests dropped";

// The counts the summary lines told, in order.
std::vector<std::uint64_t> told_counts() {
    std::vector<std::uint64_t> counts;
    for (const auto& r : LogRecorder::records()) {
        if (r.text.find(kSummary) != std::string::npos) {
            EXPECT_EQ(r.level, Level::err);
            EXPECT_EQ(r.text.rfind(std::string(kOp) + ": ", 0), 0u) << r.text;
            counts.push_back(
                std::strtoull(r.text.c_str() + std::string(kOp).size() + 2, nullptr, 10));
        }
    }
    return counts;
}

class LogLimitTest : public ::testing::Test {
  protected:
    void SetUp() override { LogRecorder::clear(); }
    // Lines at `from`, `from + step`, ... before `to`; how many were allowed.
    long judge(std::int64_t from, std::int64_t to, std::int64_t step) {
        long allowed = 0;
        for (std::int64_t t = from; t < to; t += step) {
            allowed += NorvIpc_LogLimitAllowAt(&mLimit, kOp, t) ? 1 : 0;
            ++mJudged;
        }
        return allowed;
    }
    NorvIpc_LogLimit mLimit = NORV_IPC_LOG_LIMIT_INITIALIZER;
    long mJudged = 0;
};

TEST_F(LogLimitTest, AFewLinesASecondGoThroughUntilTheBudgetIsSpent) {
    // Lines spread over seconds never spend the budget: every one is written.
    EXPECT_EQ(judge(0, 20000, 250), 80);
    EXPECT_TRUE(told_counts().empty());
}

TEST_F(LogLimitTest, AFloodIsToldOnceAMinuteWithEveryLineCounted) {
    // 100 lines a second for 150 s: the burst, then one summary per minute and nothing else.
    const long written = judge(0, 150000, 10);
    EXPECT_EQ(written, static_cast<long>(NORV_IPC_LOG_LIMIT_BURST));
    const std::vector<std::uint64_t> minutes = told_counts();
    ASSERT_EQ(minutes.size(), 2u);
    // After a pause, the next line tells the rest and is written itself; so is the next burst.
    EXPECT_EQ(judge(200000, 200000 + 10 * NORV_IPC_LOG_LIMIT_BURST, 10),
              static_cast<long>(NORV_IPC_LOG_LIMIT_BURST));
    const std::vector<std::uint64_t> all = told_counts();
    ASSERT_EQ(all.size(), 3u);
    std::uint64_t counted = 0;
    for (std::uint64_t n : all) {
        EXPECT_GT(n, 0u);
        counted += n;
    }
    // Every line of the flood was either written or counted in a summary.
    EXPECT_EQ(counted + written, 150000u / 10u);
    EXPECT_FALSE(NorvIpc_LogLimitAllowAt(&mLimit, kOp, 200000 + 10 * NORV_IPC_LOG_LIMIT_BURST));
}

TEST_F(LogLimitTest, AFloodThatGoesOnAfterAShortPauseStaysQuiet) {
    judge(0, 2000, 10);
    // A pause within the minute: the lines after it are still only counted.
    EXPECT_EQ(judge(30000, 61000, 10), 0);
    EXPECT_EQ(told_counts().size(), 1u);
}

}  // namespace
