// velm_run_signals.hpp - the signals that end a joining run. Every asynchronous signal whose
// default action ends the process is blocked in all threads and read from one descriptor by the
// main thread, which closes the network before the process ends; a second signal during the
// close only waits. The synchronous faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS) keep their default action: they mean the process itself is broken, and running a
// radio close from there could only make things worse. SIGKILL and SIGSTOP cannot be caught.
//
// Main thread only: construct it before any other thread starts, so that every thread inherits
// the mask.
#pragma once

#include <signal.h>

#include <string>

#include "velm_unique_fd.hpp"

class RunSignals {
  public:
    // Blocks the stopping signals that were not ignored when the program started (nohup, a
    // shell's background job: they stay ignored, so they end nothing and leave nothing open) and
    // ignores SIGPIPE, so that a write to a reader that has gone fails with EPIPE instead.
    RunSignals();

    bool valid() const { return mFd.valid(); }
    int fd() const { return mFd.get(); }
    // Why valid() is false.
    const std::string& error() const { return mError; }

    // The signal waiting on fd(), or 0 if none is.
    int Read();

    // Ends the process with the status a shell shows for the signal (128 + its number). A
    // signal that would end the process without a core file is raised again with its default
    // action, so that a parent sees the signal itself (a shell loop stops on Ctrl-C); those that
    // would dump core exit with the status instead: the run ended in order, nothing to debug.
    [[noreturn]] static void ExitAsIf(int signal);

    // "SIGHUP", "SIGRTMIN+3".
    static std::string Name(int signal);

  private:
    sigset_t mSet{};
    UniqueFd mFd;
    std::string mError;
};
