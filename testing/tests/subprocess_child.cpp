// The child for Subprocess's own tests. Each argument is one step, taken in order:
//   out:TEXT, err:TEXT  TEXT and a newline on standard output or error
//   fill:N              N bytes on standard output, more than a pipe holds if N is large
//   await               wait for SIGUSR1
//   probe               write on standard output: exit 3 if that failed with EPIPE, 4 otherwise
//   hang                wait until killed
// Exits 5 after the last step.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    // Blocked before any output, so a SIGUSR1 sent after "ready" is never lost.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step.rfind("out:", 0) == 0) {
            std::printf("%s\n", step.c_str() + 4);
        } else if (step.rfind("err:", 0) == 0) {
            std::fprintf(stderr, "%s\n", step.c_str() + 4);
        } else if (step.rfind("fill:", 0) == 0) {
            const std::string bytes(std::strtoul(step.c_str() + 5, nullptr, 10), 'x');
            std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        } else if (step == "await") {
            int sig = 0;
            sigwait(&usr1, &sig);
        } else if (step == "probe") {
            const bool failed = ::write(STDOUT_FILENO, "x", 1) < 0 && errno == EPIPE;
            return failed ? 3 : 4;
        } else if (step == "hang") {
            for (;;) {
                ::pause();
            }
        }
    }
    return 5;
}
