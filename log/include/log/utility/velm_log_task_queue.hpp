// TaskQueue: a single-worker executor for pending (as soon as possible) and timer tasks.
//
// Locking: mMutex guards mIsRunning, mToStop, mTimerTasks and mPendingTasks. Tasks run with the
// lock released (copied out and removed first), so a task may post or stop without deadlock.
// Only the worker waits on mCv. The owner stops the loop and waits for run_process_loop to
// return before destroying the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <set>

namespace Velmora::Log {

class TaskQueue {
  public:
    using TaskCallback = std::function<void()>;

    class BasicTask {
      public:
        explicit BasicTask(TaskCallback cb) : mTaskCb(std::move(cb)) {}
        virtual ~BasicTask() = default;
        BasicTask(const BasicTask&) = default;
        BasicTask& operator=(const BasicTask&) = default;
        BasicTask(BasicTask&&) = default;
        BasicTask& operator=(BasicTask&&) = default;

        void invoke() const {
            if (mTaskCb) {
                mTaskCb();
            }
        }

      private:
        TaskCallback mTaskCb;
    };

    class TimerTask : public BasicTask {
      public:
        using TimePoint =
            std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

        TimerTask(const TaskCallback& cb, std::chrono::milliseconds delay)
            : BasicTask(cb), mTimeoutPoint(std::chrono::steady_clock::now() + delay) {}

        TimePoint get_timepoint() const { return mTimeoutPoint; }
        bool operator<(const TimerTask& other) const { return mTimeoutPoint < other.mTimeoutPoint; }

      private:
        TimePoint mTimeoutPoint;
    };

    TaskQueue() = default;
    ~TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void add_pending_task(const TaskCallback& cb) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPendingTasks.emplace(cb);
        }
        mCv.notify_one();
    }

    void add_timer_task(const TaskCallback& cb, std::chrono::milliseconds delay) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mTimerTasks.emplace(cb, delay);
        }
        mCv.notify_one();
    }

    // Runs tasks on the calling thread until a stop is requested. False at once if another
    // thread already runs this queue's loop.
    bool run_process_loop() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mIsRunning) {
            return false;
        }
        mIsRunning = true;
        mToStop = false;
        // Leaves the queue idle again also when a task throws out of the loop.
        struct Idle {
            TaskQueue& q;
            ~Idle() {
                q.mIsRunning = false;
                q.mToStop = true;
            }
        } idle{*this};

        while (!mToStop) {
            if (mPendingTasks.empty()) {
                if (mTimerTasks.empty()) {
                    mCv.wait(lock);
                } else {
                    const auto due = mTimerTasks.begin()->get_timepoint();
                    if (due > std::chrono::steady_clock::now()) {
                        mCv.wait_until(lock, due);
                    }
                }
            }
            while (!mToStop && !mPendingTasks.empty()) {
                BasicTask task = mPendingTasks.front();
                mPendingTasks.pop();
                lock.unlock();
                Relock relock{lock};
                task.invoke();
            }
            while (!mToStop && !mTimerTasks.empty()) {
                auto first = mTimerTasks.begin();
                if (first->get_timepoint() > std::chrono::steady_clock::now()) {
                    break;
                }
                TimerTask task = *first;
                mTimerTasks.erase(first);
                lock.unlock();
                Relock relock{lock};
                task.invoke();
            }
        }
        return true;
    }

    // True if this call asked a running loop to end; does not wait for it.
    bool stop_process_loop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mIsRunning || mToStop) {
                return false;
            }
            mToStop = true;
        }
        mCv.notify_one();
        return true;
    }

  private:
    // Takes the lock back after a task, also when the task throws.
    struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
    };

    bool mIsRunning = false;
    bool mToStop = true;
    std::mutex mMutex;
    std::condition_variable mCv;
    std::multiset<TimerTask> mTimerTasks;
    std::queue<BasicTask, std::deque<BasicTask>> mPendingTasks;
};

}  // namespace Velmora::Log
