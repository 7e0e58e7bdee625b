// The helpers that start programs built in this tree: in the cross build they must go through
// the emulator and hand every argument over unchanged, spaces, quotes and empty words included.
// The output capture, while another thread keeps using the stream.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "velm_test/output_capture.hpp"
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
