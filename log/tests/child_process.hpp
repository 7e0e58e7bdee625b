// Runs a built program with its standard output and error on pipes, for black-box tests.
// Reads wait on poll() with a time-out, never on sleeps.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "velm_test/test_support.hpp"

extern char** environ;

namespace velm_log_test {

class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        const std::vector<std::string> full = velm_test::with_emulator(argv);
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : full) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        mOut = out[0];
        mErr = err[0];
        if (rc != 0) {
            ::close(mOut);
            ::close(mErr);
            throw std::runtime_error("cannot start " + full[0]);
        }
    }
    ~ChildProcess() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) {
            ::close(mOut);
        }
        ::close(mErr);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until it holds `count` lines (or the time-out); returns them.
    std::vector<std::string> out_lines(std::size_t count) { return lines_(mOut, mOutText, count); }
    // Reads standard error until a line containing `needle` arrived; false on time-out/EOF.
    bool wait_err_line(const std::string& needle) {
        while (mErrText.find(needle) == std::string::npos) {
            if (!read_some_(mErr, mErrText)) {
                return false;
            }
        }
        return true;
    }
    void signal(int sig) { ::kill(mPid, sig); }
    // Stops reading standard output: the child's next write there fails.
    void close_out() {
        ::close(mOut);
        mOut = -1;
    }

    // Reads both pipes to their end, then reaps the child; the exit status, or -1.
    int wait_exit() {
        while (mOut >= 0 && read_some_(mOut, mOutText)) {
        }
        while (read_some_(mErr, mErrText)) {
        }
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& out_text() const { return mOutText; }
    const std::string& err_text() const { return mErrText; }

  private:
    std::vector<std::string> lines_(int fd, std::string& text, std::size_t count) {
        auto split = [&text] {
            std::vector<std::string> lines;
            std::size_t pos = 0;
            std::size_t nl;
            while ((nl = text.find('\n', pos)) != std::string::npos) {
                lines.push_back(text.substr(pos, nl - pos));
                pos = nl + 1;
            }
            return lines;
        };
        while (split().size() < count && read_some_(fd, text)) {
        }
        return split();
    }

    // One read of what is there, waiting at most the scaled time-out; false on EOF or time-out.
    static bool read_some_(int fd, std::string& text) {
        pollfd p{fd, POLLIN, 0};
        const int ms = static_cast<int>(velm_test::scaled(std::chrono::seconds(10)).count());
        if (::poll(&p, 1, ms) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t mPid = -1;
    int mOut = -1;
    int mErr = -1;
    std::string mOutText;
    std::string mErrText;
};

// Runs a program to its end; its exit status and both outputs.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
inline RunResult run_program(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    const int status = child.wait_exit();
    return {status, child.out_text(), child.err_text()};
}

}  // namespace velm_log_test
