// The library's "IPC" logger: one creation under concurrent first calls, retry after a failed
// creation, release and re-creation. Runs in its own process: it owns the library's logger.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/log_recorder.hpp"
#include "velm_ipc_svc.h"

namespace {

using ipc_test::LogRecorder;

TEST(IpcLoggerTest, ConcurrentFirstCallsCreateOneLogger) {
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<LoggerHandle> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = NorvIpc_GetLogger();
        });
    }
    while (ready.load() < kThreads) {
        std::this_thread::yield();
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(LogRecorder::creations(), 1);
    EXPECT_EQ(LogRecorder::default_sets(), 1);
    for (LoggerHandle h : seen) {
        EXPECT_EQ(h, seen[0]);
        EXPECT_NE(h, nullptr);
    }

    // Released once, then made anew by the next use.
    NorvIpc_CleanupLogger();
    NorvIpc_CleanupLogger();
    EXPECT_EQ(LogRecorder::unrefs(), 1);
    LoggerHandle again = NorvIpc_GetLogger();
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(LogRecorder::creations(), 2);
    NorvIpc_CleanupLogger();
}

TEST(IpcLoggerTest, FailedCreationGivesEmptyHandlesAndIsRetried) {
    NorvIpc_CleanupLogger();
    LogRecorder::set_creation_fails(true);
    const int before = LogRecorder::creations();
    LogRecorder::clear();
    EXPECT_EQ(NorvIpc_GetLogger(), nullptr);
    EXPECT_EQ(NorvIpc_GetLogger(), nullptr);
    EXPECT_EQ(LogRecorder::creations(), before + 2);

    // The library still logs, with the empty handle, and keeps working.
    NorvIpc_Mutex m{};
    EXPECT_EQ(NorvIpc_CreateMutex(0x2, &m), NORV_STATUS_INVALID_PARAMETER);
    auto records = LogRecorder::records();
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
        EXPECT_EQ(r.handle, nullptr);
    }
    LogRecorder::set_creation_fails(false);
    EXPECT_NE(NorvIpc_GetLogger(), nullptr);
    NorvIpc_CleanupLogger();
}

}  // namespace
