// The single-worker task queue: order of pending and timer tasks, and its start/stop rules.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/utility/velm_log_task_queue.hpp"
#include "velm_test/test_support.hpp"

namespace {

using Velmora::Log::TaskQueue;
using namespace std::chrono_literals;

// Runs the loop on its own thread; the destructor stops it and waits.
class Worker {
  public:
    explicit Worker(TaskQueue& q) : mQueue(q) {
        std::promise<void> entered;
        auto enteredFuture = entered.get_future();
        // The first task only runs once the loop is entered: a start signal without sleeping.
        mQueue.add_pending_task([&entered] { entered.set_value(); });
        mResult = std::async(std::launch::async, [this] { return mQueue.run_process_loop(); });
        if (enteredFuture.wait_for(velm_test::scaled(5s)) != std::future_status::ready) {
            throw std::runtime_error("loop did not start");
        }
    }
    ~Worker() {
        if (mResult.valid()) {
            stop();
        }
    }
    bool stop() {
        while (!mQueue.stop_process_loop()) {
            if (mResult.wait_for(0s) == std::future_status::ready) {
                break;
            }
        }
        return mResult.get();
    }

  private:
    TaskQueue& mQueue;
    std::future<bool> mResult;
};

// Collects task marks in order; wait_for_count() blocks until enough arrived.
class Journal {
  public:
    void add(const std::string& mark) {
        std::lock_guard<std::mutex> lock(mMutex);
        mMarks.push_back(mark);
        mCv.notify_all();
    }
    std::vector<std::string> wait_for_count(std::size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait_for(lock, velm_test::scaled(5s), [&] { return mMarks.size() >= n; });
        return mMarks;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::string> mMarks;
};

TEST(TaskQueue, StopAndRunRulesOnAnIdleQueue) {
    TaskQueue q;
    EXPECT_FALSE(q.stop_process_loop());  // nothing runs yet
    {
        Worker w(q);
        // A second loop on the same queue is refused at once.
        EXPECT_FALSE(q.run_process_loop());
        EXPECT_TRUE(q.stop_process_loop());
        EXPECT_FALSE(q.stop_process_loop());  // already pending
        EXPECT_TRUE(w.stop());
    }
    EXPECT_FALSE(q.stop_process_loop());  // after the loop returned
}

TEST(TaskQueue, PendingTasksRunFirstInPostingOrderThenDueTimers) {
    TaskQueue q;
    Journal j;
    // Queued before the loop: timers with zero delay and pending tasks, one of which posts more.
    q.add_timer_task([&] { j.add("timer-b"); }, 0ms);
    q.add_timer_task([&] { j.add("timer-a"); }, -5ms);  // already overdue: earliest
    q.add_pending_task([&] {
        j.add("p1");
        q.add_pending_task([&] { j.add("p1-child"); });
    });
    q.add_pending_task(TaskQueue::TaskCallback());  // empty: taken and ignored
    q.add_pending_task([&] { j.add("p2"); });
    Worker w(q);
    EXPECT_EQ(j.wait_for_count(5),
              (std::vector<std::string>{"p1", "p2", "p1-child", "timer-a", "timer-b"}));
}

TEST(TaskQueue, TimerTasksRunInDueOrderAfterTheirDelay) {
    TaskQueue q;
    Journal j;
    Worker w(q);
    const auto posted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    q.add_timer_task(
        [&] {
            ranAt = std::chrono::steady_clock::now();
            j.add("late");
        },
        30ms);
    q.add_timer_task([&] { j.add("early"); }, 10ms);
    EXPECT_EQ(j.wait_for_count(2), (std::vector<std::string>{"early", "late"}));
    EXPECT_GE(ranAt - posted, 30ms);
}

TEST(TaskQueue, StopDuringATaskLetsItFinishAndKeepsTheRest) {
    TaskQueue q;
    Journal j;
    std::promise<void> inTask;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    auto w = std::make_unique<Worker>(q);
    q.add_pending_task([&] {
        inTask.set_value();
        releaseFuture.wait();
        j.add("running");
    });
    q.add_pending_task([&] { j.add("left"); });
    inTask.get_future().wait();
    EXPECT_TRUE(q.stop_process_loop());
    release.set_value();
    EXPECT_TRUE(w->stop());
    EXPECT_EQ(j.wait_for_count(1), (std::vector<std::string>{"running"}));

    // A new loop on the same queue runs what was left.
    Worker again(q);
    EXPECT_EQ(j.wait_for_count(2), (std::vector<std::string>{"running", "left"}));
}

TEST(TaskQueue, ATaskThatThrowsEndsTheLoopAndLeavesTheQueueReusable) {
    TaskQueue q;
    q.add_pending_task([] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(q.run_process_loop(), std::runtime_error);
    EXPECT_FALSE(q.stop_process_loop());  // idle again
    Journal j;
    q.add_pending_task([&] { j.add("after"); });
    Worker w(q);
    EXPECT_EQ(j.wait_for_count(1), (std::vector<std::string>{"after"}));
}

}  // namespace
