// Runs a built program as a child process for black-box tests: extra environment, standard input
// from a file, captured standard output and error, waiting for a text on either, signals, closing
// standard output under the child, a bounded wait for the exit status, and Run() for a program run
// to its end. Every wait is on the child's pipes or exit, never a sleep.
//
// In a cross build the program is started through the emulator (with_emulator()).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velm_test/test_support.hpp"

extern char** environ;

namespace velm_test {

class Subprocess {
  public:
    // stdinPath: the file the child reads as standard input; empty: the test's own.
    // ignoredSignals: ignored when the program starts, as nohup or a shell's background job
    // leaves them.
    explicit Subprocess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extraEnv = {},
                        const std::string& stdinPath = "",
                        const std::vector<int>& ignoredSignals = {}) {
        std::vector<std::string> args = with_emulator(argv);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());

        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        std::vector<char*> cargs = Pointers(args);
        std::vector<char*> cenv = Pointers(env);
        char cwd[4096] = {};
        const int mountNamespace = MountNamespace();
        const int namespaceRoot = NamespaceRoot();
        if (mountNamespace >= 0 && ::getcwd(cwd, sizeof cwd) == nullptr) {
            throw std::runtime_error("getcwd failed");
        }
        mPid = ::fork();
        if (mPid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (mPid == 0) {
            // Joining a mount namespace takes a file system context of one's own (a sanitizer may
            // have started a thread in the child that shares it) and moves to the namespace's
            // root: the root of its whole mount tree, out of a chroot the test runs in. So the
            // child takes the root the namespace's maker had (the chroot's, in that namespace),
            // then keeps the test's directory.
            if (mountNamespace >= 0 &&
                (::unshare(CLONE_FS) != 0 || ::setns(mountNamespace, CLONE_NEWNS) != 0 ||
                 (namespaceRoot >= 0 && (::fchdir(namespaceRoot) != 0 || ::chroot(".") != 0)) ||
                 ::chdir(cwd) != 0)) {
                ::_exit(126);
            }
            if (!stdinPath.empty()) {
                const int in = ::open(stdinPath.c_str(), O_RDONLY);
                if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) {
                    ::_exit(127);
                }
            }
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // Start with default signal dispositions and an empty mask, as from a shell.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (const int sig : ignoredSignals) {
                ::signal(sig, SIG_IGN);
            }
            ::execve(cargs[0], cargs.data(), cenv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        mOutFd = out[0];
        mErrFd = err[0];
    }

    ~Subprocess() {
        if (mPid > 0 && !mReaped) {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
        CloseFd(mOutFd);
        CloseFd(mErrFd);
    }

    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // The exit status as Wait() gives it, and all the program wrote.
    struct Result {
        int status;
        std::string out;
        std::string err;
    };

    // Runs a program to its end, or kills it when the time-out passed (status -1).
    static Result Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::vector<std::string>& extraEnv = {}) {
        Subprocess child(argv, extraEnv);
        const int status = child.Wait(timeout);
        return {status, std::move(child.mOut), std::move(child.mErr)};
    }

    // True once standard output contains needle; false if the time-out passed or output ended.
    bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
        return WaitFor(mOut, mOutFd, needle, timeout);
    }

    // The same on standard error.
    bool WaitForError(const std::string& needle, std::chrono::milliseconds timeout) {
        return WaitFor(mErr, mErrFd, needle, timeout);
    }

    void Signal(int sig) { ::kill(mPid, sig); }

    // Children started from now on join the mount namespace open at fd, with the root directory
    // open at root (-1: the namespace's own); fd -1: the test's own namespace
    // (velm_test/private_run_lock.hpp).
    static void JoinMountNamespace(int fd, int root = -1) {
        MountNamespace() = fd;
        NamespaceRoot() = root;
    }
    pid_t Pid() const { return mPid; }

    // Stops reading standard output, so the child's next write there fails (EPIPE, or SIGPIPE
    // unless it ignores that). Out() keeps what arrived before.
    void CloseOutput() { CloseFd(mOutFd); }

    // Exit status once the child has ended and closed its output; -1 after killing it when the
    // time-out passed; 128 + signal number when a signal ended it.
    int Wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (mOutFd >= 0 || mErrFd >= 0) {
            if (!Pump(deadline) && std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
        int status = 0;
        if (mOutFd >= 0 || mErrFd >= 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
            mReaped = true;
            return -1;
        }
        ::waitpid(mPid, &status, 0);
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& Out() const { return mOut; }
    const std::string& Err() const { return mErr; }

  private:
    static int& MountNamespace() {
        static int fd = -1;
        return fd;
    }
    static int& NamespaceRoot() {
        static int fd = -1;
        return fd;
    }

    static std::vector<char*> Pointers(std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (std::string& s : strings) {
            result.push_back(s.data());
        }
        result.push_back(nullptr);
        return result;
    }

    static void CloseFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Pumps both pipes (so a full one cannot stall the child) until text, filled from fd,
    // contains needle, fd has ended or the time-out passed.
    bool WaitFor(const std::string& text, const int& fd, const std::string& needle,
                 std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text.find(needle) == std::string::npos) {
            if (fd < 0 || !Pump(deadline)) {
                return text.find(needle) != std::string::npos;
            }
        }
        return true;
    }

    // Reads whatever arrives before the deadline; false when nothing more can arrive in time.
    bool Pump(std::chrono::steady_clock::time_point deadline) {
        pollfd fds[2];
        int n = 0;
        for (int fd : {mOutFd, mErrFd}) {
            if (fd >= 0) {
                fds[n++] = pollfd{fd, POLLIN, 0};
            }
        }
        if (n == 0) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (::poll(fds, n, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            int& fd = fds[i].fd == mOutFd ? mOutFd : mErrFd;
            std::string& sink = fds[i].fd == mOutFd ? mOut : mErr;
            char buffer[4096];
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got > 0) {
                sink.append(buffer, static_cast<std::size_t>(got));
            } else {
                CloseFd(fd);
            }
        }
        return true;
    }

    pid_t mPid = -1;
    bool mReaped = false;
    int mOutFd = -1;
    int mErrFd = -1;
    std::string mOut;
    std::string mErr;
};

}  // namespace velm_test
