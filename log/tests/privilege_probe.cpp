// A small program that logs through the C facade, as a service does: for the tests that run it
// as another user against settings segments it may or may not read.
//
// Usage: velm_log_privilege_probe LOGGER_NAME
// Creates the logger twice (a program with several loggers), logs round 1 ("r1") at err, info
// and debug, prints "waiting" and waits for SIGUSR1, then logs round 2 ("r2") and exits 0.
// Exit 3 when no logger could be made.
#include <signal.h>

#include <cstdio>

#include "log/c_wrapper/velm_log_c_wrapper.h"

namespace {

void log_round(LoggerHandle logger, const char* round) {
    velmlog_c_logger_handle_log_err(logger, "%s E", round);
    velmlog_c_logger_handle_log_info(logger, "%s I", round);
    velmlog_c_logger_handle_log_debug(logger, "%s D", round);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: velm_log_privilege_probe LOGGER_NAME\n", stderr);
        return 2;
    }
    // Blocked before the loggers start their threads, so every thread inherits the mask.
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &go, nullptr);

    LoggerHandle logger = velmlog_c_create_default_type_logger(argv[1]);
    LoggerHandle second = velmlog_c_create_default_type_logger(argv[1]);
    if (logger == nullptr || second == nullptr) {
        return 3;
    }
    log_round(logger, "r1");
    std::puts("waiting");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&go, &signal);
    log_round(logger, "r2");
    std::fflush(stdout);
    velmlog_c_unref_logger(second);
    velmlog_c_unref_logger(logger);
    return 0;
}
