// velm_run_signals.cpp - blocking, reading and re-raising the signals that end a joining run.
#include "velm_run_signals.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

namespace {

// Asynchronous signals whose default action ends the process: the ones an operator, a
// supervisor, a terminal or the kernel's resource limits send. The real-time signals are added
// separately.
constexpr int kStopSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};

bool DumpsCore(int signal) {
    return signal == SIGQUIT || signal == SIGXCPU || signal == SIGXFSZ;
}

bool IgnoredAtStart(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

RunSignals::RunSignals() {
    sigemptyset(&mSet);
    auto add = [this](int signal) {
        if (!IgnoredAtStart(signal)) {
            sigaddset(&mSet, signal);
        }
    };
    for (const int signal : kStopSignals) {
        add(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        add(signal);
    }
    // SIGPIPE would end the run at the next line on a pipe whose reader has gone, without
    // closing; ignored, the write fails and the run ends through the output check.
    ::signal(SIGPIPE, SIG_IGN);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &mSet, nullptr); error != 0) {
        mError = std::system_category().message(error);
        return;
    }
    mFd.reset(::signalfd(-1, &mSet, SFD_CLOEXEC));
    if (!mFd.valid()) {
        mError = std::system_category().message(errno);
    }
}

int RunSignals::Read() {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t got = ::read(mFd.get(), &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return 0;
    }
}

void RunSignals::ExitAsIf(int signal) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (!DumpsCore(signal)) {
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        // Delivered to this thread as soon as it is unblocked; the others still block it.
        ::raise(signal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    }
    std::exit(128 + signal);
}

std::string RunSignals::Name(int signal) {
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    }
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(signal);
}
