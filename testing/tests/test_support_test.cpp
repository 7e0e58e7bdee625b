// The helpers that start programs built in this tree: in the cross build they must go through
// the emulator and hand every argument over unchanged, spaces, quotes and empty words included.
// The subprocess runner's waits on either pipe, closed output and time-outs. The output capture,
// while another thread keeps using the stream.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "velm_test/output_capture.hpp"
#include "velm_test/subprocess.hpp"
#include "velm_test/test_support.hpp"

extern char** environ;

namespace {

const std::vector<std::string> kArgs = {"plain", "two words", "it's", "", "$HOME", "a\"b\\c", "*"};
const std::string kExpected = "[plain]\n[two words]\n[it's]\n[]\n[$HOME]\n[a\"b\\c]\n[*]\n";

std::vector<std::string> print_args_argv() {
    std::vector<std::string> argv{VELM_PRINT_ARGS};
    argv.insert(argv.end(), kArgs.begin(), kArgs.end());
    return argv;
}

TEST(WithEmulator, SpawnedProgramGetsEveryArgument) {
    std::vector<std::string> argv = velm_test::with_emulator(print_args_argv());
    std::vector<char*> cargv;
    for (std::string& word : argv) {
        cargv.push_back(word.data());
    }
    cargv.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(rc, 0) << "cannot start " << cargv[0];

    std::string output;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(output, kExpected);
}

TEST(ShellCommand, ShellPassesEveryWordUnchanged) {
    FILE* pipe = ::popen(velm_test::shell_command(print_args_argv()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        output.append(buf, n);
    }
    int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(output, kExpected);
}

using namespace std::chrono_literals;
using velm_test::scaled;
using velm_test::Subprocess;

const std::string CHILD = VELM_SUBPROCESS_CHILD;

// Waiting on one pipe keeps draining the other: the child's standard output, well past what a
// pipe holds, must not keep its text on standard error from arriving.
TEST(Subprocess, WaitsForTextOnEitherPipe) {
    constexpr std::size_t BIG = 1 << 20;
    Subprocess child({CHILD, "fill:" + std::to_string(BIG), "err:ready", "await", "out:done"});
    ASSERT_TRUE(child.WaitForError("ready\n", scaled(10s))) << child.Err();
    EXPECT_FALSE(child.WaitForOutput("done", 50ms));
    child.Signal(SIGUSR1);
    EXPECT_TRUE(child.WaitForOutput("done\n", scaled(10s)));
    EXPECT_EQ(child.Wait(scaled(10s)), 5);
    EXPECT_EQ(child.Out(), std::string(BIG, 'x') + "done\n");
    EXPECT_EQ(child.Err(), "ready\n");
    // Once the child has ended a wait gives up at once, whatever its time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.WaitForError("never", 1h));
    EXPECT_FALSE(child.WaitForOutput("never", 1h));
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(10s));
}

TEST(Subprocess, ClosedOutputFailsTheChildsNextWrite) {
    Subprocess child({CHILD, "out:before", "err:ready", "await", "probe"});
    ASSERT_TRUE(child.WaitForError("ready\n", scaled(10s))) << child.Err();
    ASSERT_TRUE(child.WaitForOutput("before\n", scaled(10s)));
    child.CloseOutput();
    child.Signal(SIGUSR1);
    EXPECT_EQ(child.Wait(scaled(10s)), 3);  // EPIPE
    EXPECT_EQ(child.Out(), "before\n");
}

TEST(Subprocess, RunGivesStatusAndBothOutputsOrKillsAtTheTimeOut) {
    const struct {
        std::vector<std::string> steps;
        std::chrono::milliseconds timeout;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"out:one", "err:two", "out:three"}, scaled(10s), 5, "one\nthree\n", "two\n"},
        {{"out:started", "hang"}, scaled(500ms), -1, "started\n", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{CHILD};
        argv.insert(argv.end(), c.steps.begin(), c.steps.end());
        const Subprocess::Result r = Subprocess::Run(argv, c.timeout);
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Captures start and end while another thread flushes the stream all along (as a logger's worker
// may); once one line from that thread lands inside a capture. Under the sanitizers a capture
// that swapped the stream's buffer, or freed it, while the thread used it fails here.
TEST(OutputCapture, KeepsEveryThreadsTextWhileAnotherThreadUsesTheStream) {
    std::atomic<bool> stop{false};
    std::promise<void> lineAsked;
    std::promise<void> lineWritten;
    std::thread writer([&] {
        lineAsked.get_future().wait();
        std::cout << "from the writer\n";
        lineWritten.set_value();
        while (!stop.load()) {
            std::cout.flush();
        }
    });
    {
        velm_test::OutputCapture capture;
        lineAsked.set_value();
        lineWritten.get_future().wait();
        EXPECT_EQ(capture.text(), "from the writer\n");
    }
    for (int i = 0; i < 200; ++i) {
        velm_test::OutputCapture out;
        velm_test::OutputCapture err(std::cerr);
        std::cout << "line " << i << '\n';
        std::cerr << "error " << i << '\n';
        EXPECT_EQ(out.text(), "line " + std::to_string(i) + "\n");
        EXPECT_EQ(err.text(), "error " + std::to_string(i) + "\n");
    }
    stop = true;
    writer.join();
}

}  // namespace
