// velm_run_output.cpp - standard output that reports its failed writes to the waiting main thread.
#include "velm_run_output.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <streambuf>
#include <system_error>

namespace RunOutput {

namespace {

std::atomic<int> failureFd{-1};
std::atomic<int> firstError{0};

// std::cout's buffer while the run lasts: nothing is kept, so nothing is lost or torn between
// threads, and a failed write never changes the stream's state (which several threads would
// then race on): the failure goes to ReportFailure, the stream goes on discarding.
class DirectStdout : public std::streambuf {
  protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        (void)Write(data, static_cast<std::size_t>(size));
        return size;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char one = traits_type::to_char_type(c);
            (void)Write(&one, 1);
        }
        return traits_type::not_eof(c);
    }
};

}  // namespace

bool Start(bool directCout, std::string& error) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        error = std::system_category().message(errno);
        return false;
    }
    failureFd.store(fd);
    if (directCout) {
        std::cout.flush();
        // Never destroyed: threads may print until the process is gone.
        static DirectStdout& buffer = *new DirectStdout;
        std::cout.rdbuf(&buffer);
    }
    return true;
}

bool Write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ReportFailure(errno);
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void ReportFailure(int error) {
    int none = 0;
    firstError.compare_exchange_strong(none, error != 0 ? error : EIO);
    const int fd = failureFd.load();
    if (fd >= 0) {
        (void)eventfd_write(fd, 1);
    }
}

int FailureFd() {
    return failureFd.load();
}

int FailureError() {
    return firstError.load();
}

}  // namespace RunOutput
