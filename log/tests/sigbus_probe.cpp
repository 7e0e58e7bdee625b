// A program whose SIGBUS disposition is set before the logging library guards its segments: for
// the test that a SIGBUS the guard does not own ends as that disposition decides.
//
// Usage: velm_log_sigbus_probe BEFORE FAULT LOGGER_NAME
//   BEFORE  info-handler (SA_SIGINFO; exits 41 for the expected fault, else 40), plain-handler
//           (exits 42), default or ignored
//   FAULT   fault: reads a mapped file that was truncated (not a settings segment);
//           sent: raise(SIGBUS)
// First the logger's own segment is truncated and read, which the guard takes (its notice on
// standard error shows it). Exit 9x: the probe itself failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log/velm_log_logger.hpp"
#include "log_test_support.hpp"

namespace {

using namespace Velmora::Log;

void* gForeignPage = nullptr;

void with_info_handler(int, siginfo_t* info, void*) {
    _exit(info->si_addr == gForeignPage && info->si_code == BUS_ADRERR ? 41 : 40);
}
void plain_handler(int) {
    _exit(42);
}

class NullSink : public BaseSink {
  public:
    bool sink(const RuntimeTrace&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 90;
    }
    const std::string before = argv[1];
    const bool sent = std::strcmp(argv[2], "sent") == 0;
    struct sigaction previous {};
    sigemptyset(&previous.sa_mask);
    if (before == "info-handler") {
        previous.sa_sigaction = &with_info_handler;
        previous.sa_flags = SA_SIGINFO;
    } else if (before == "plain-handler") {
        previous.sa_handler = &plain_handler;
    } else if (before == "ignored") {
        previous.sa_handler = SIG_IGN;
    } else if (before != "default") {
        return 90;
    }
    if (::sigaction(SIGBUS, &previous, nullptr) != 0) {
        return 91;
    }

    // A file mapped outside any segment, truncated: touching it faults.
    const char* tmp = std::getenv("TMPDIR");
    std::string file = std::string(tmp != nullptr ? tmp : "/tmp") + "/velm_foreign_XXXXXX";
    const int fd = ::mkstemp(file.data());
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) {
        return 92;
    }
    gForeignPage = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ::unlink(file.c_str());
    if (gForeignPage == MAP_FAILED || ::ftruncate(fd, 0) != 0) {
        return 93;
    }

    velm_log_test::ScopedSegment own(assemble_shm_individual_config_name(argv[3]));
    own.reset_valid().set_trace_level(TraceLevel::err);
    Logger logger({std::make_shared<NullSink>()}, argv[3], nullptr);
    if (::truncate(("/dev/shm/" + own.name()).c_str(), 0) != 0) {
        return 94;
    }
    (void)logger.should_log(TraceLevel::warn);  // the guard's fault

    if (sent) {
        ::raise(SIGBUS);
        return 95;  // a sent SIGBUS is not the guard's to swallow
    }
    const volatile char* byte = static_cast<const volatile char*>(gForeignPage);
    (void)*byte;
    return 96;  // not reached: the read faults
}
