// Bounded socket close: a close NNG does not finish in time is left running on its own thread, the
// caller goes on at the bound, and the record the two share is freed once, by whoever is last (the
// sanitizer builds check that). NNG frees closed connections on its reaper thread and runs a
// socket's REM_POST pipe callback there; a callback that blocks stands in for a stuck reaper.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/velm_ipc_close.h"
#include "support/ipc_client.hpp"
#include "support/log_recorder.hpp"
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

}  // namespace
