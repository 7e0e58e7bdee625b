// How much of the full soak one run does, and the process figures the soak compares.
//
// Scale 1 is the full run: 60 s of load, 200 start/stop cycles. The environment variable
// VELM_STRESS_SCALE sets it (0.1 for a quick look, 5 for a long soak). Without it, builds that run
// several times slower do half (30 s, 100 cycles), so that each of their runs stays within a
// minute or so: the sanitizer builds and the emulated target build.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "velm_test/test_support.hpp"

namespace stress {

inline double default_scale() {
#if defined(VELM_TEST_EMULATOR) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return 0.5;
#else
    return 1.0;
#endif
}

inline double scale() {
    static const double value = [] {
        const char* text = std::getenv("VELM_STRESS_SCALE");
        const double given = text != nullptr ? std::atof(text) : 0.0;
        return given > 0.0 ? given : default_scale();
    }();
    return value;
}

// A count or duration of the full run, scaled; never below `floor`.
inline long scaled_count(long full, long floor) {
    const long n = static_cast<long>(static_cast<double>(full) * scale());
    return n > floor ? n : floor;
}

// Under the sanitizers freed memory is held back on purpose, and under emulation the emulator's
// own caches count too, so resident memory says nothing about leaks there (LeakSanitizer checks
// those at exit instead).
constexpr bool kRssMeaningful =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VELM_TEST_EMULATOR)
    false;
#else
    true;
#endif

// Resident memory in KiB (VmRSS), 0 if unknown; of another process (`pid`), or its peak
// ("VmHWM"), when asked.
inline long rss_kib(const std::string& pid = "self", const char* field = "VmRSS") {
    std::FILE* status = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
    if (status == nullptr) {
        return 0;
    }
    const std::string name = std::string(field) + ":";
    long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, name.c_str(), name.size()) == 0 &&
            std::sscanf(line + name.size(), "%ld", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// Descriptors and threads once those just released are gone from /proc: the lowest count seen
// over a short while. A detached thread leaves /proc a moment after it returns, and NNG closes
// the descriptors of a closed socket's connections on a thread of its own.
template <class Count>
std::size_t settled(Count count) {
    std::size_t lowest = count();
    const auto until =
        std::chrono::steady_clock::now() + velm_test::scaled(std::chrono::milliseconds(100));
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t now = count();
        lowest = now < lowest ? now : lowest;
    }
    return lowest;
}
inline std::size_t settled_thread_count() {
    return settled(velm_test::thread_count);
}
inline std::size_t settled_fd_count() {
    return settled(velm_test::open_fd_count);
}

// Waits (polling /proc, within `timeout`) until descriptors and threads are down to the given
// counts; true if they got there. Ended threads and closed pipes leave /proc with no event to
// wait on, hence the polling.
inline bool wait_for_counts(std::size_t fds, std::size_t threads, std::chrono::milliseconds timeout,
                            std::size_t* fds_now, std::size_t* threads_now) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        *fds_now = velm_test::open_fd_count();
        *threads_now = velm_test::thread_count();
        if ((*fds_now <= fds && *threads_now <= threads) ||
            std::chrono::steady_clock::now() >= until) {
            return *fds_now <= fds && *threads_now <= threads;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// "" once the open descriptors are down to `fds` (within `timeout`), else how many are left.
inline std::string fds_back_to(std::size_t fds, std::chrono::milliseconds timeout) {
    std::size_t fds_now = 0;
    std::size_t threads_now = 0;
    if (wait_for_counts(fds, velm_test::thread_count(), timeout, &fds_now, &threads_now)) {
        return "";
    }
    return std::to_string(fds) + " descriptors before, " + std::to_string(fds_now) + " after";
}

}  // namespace stress
