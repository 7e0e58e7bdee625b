// A counting stand-in for the C logging facade, linked into the stress test executable.
//
// The executable defines the facade's seven functions itself, so the dynamic linker binds the IPC
// library's log calls to these. Under load the library logs several debug records per request;
// here each record only bumps a counter kept per format string, so a run of a minute costs no
// console output and no memory growth, touches no machine-wide settings segment or daemon queue,
// and a test can still count, and wait for, the records of one kind (a refused request, a listener
// attaching or ending).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace stress {

class CountingLog {
  public:
    // Records whose format contains any of `parts`.
    static std::uint64_t count(const std::vector<std::string>& parts);
    // Waits until count(parts) >= n; false on time-out.
    static bool wait_for(const std::vector<std::string>& parts, std::uint64_t n,
                         std::chrono::milliseconds timeout);
    // Records at error level (1) and warning level (2), all formats.
    static std::uint64_t count_level(int level);
    // One line per format logged at error or warning level: level, count, format.
    static std::string problems();
};

}  // namespace stress
