// Counting, the behaviour of the logging facade's stand-in (velm_test/log_facade_stub.hpp) in the
// stress test executables; linking this in installs it. Under load the library logs several debug
// records per request; here each record only bumps a counter kept per format string, so a run of a
// minute costs no console output and no memory growth, touches no machine-wide settings segment or
// daemon queue, and a test can still count, and wait for, the records of one kind (a refused
// request, a listener attaching or ending).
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
