// Recording, the behaviour of the logging facade's stand-in (velm_test/log_facade_stub.hpp) in an
// IPC test executable: a test sees every message the library logs, with its level and the handle
// it was given, and can wait for one to appear. Linking this in installs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "velm_test/log_facade_stub.hpp"

namespace ipc_test {

using Level = velm_test::LogLevel;

struct LogRecord {
    Level level;
    std::string text;  // formatted, as passed (trailing newline kept)
    LoggerHandle handle;
};

class LogRecorder {
  public:
    static void clear();
    static std::vector<LogRecord> records();
    // Records whose text contains `part` (at `level`, or at any level).
    static std::size_t count(const std::string& part);
    static std::size_t count(Level level, const std::string& part);
    // Waits until `occurrences` records contain `part`; false on time-out.
    static bool wait_for(const std::string& part, std::chrono::milliseconds timeout,
                         std::size_t occurrences = 1);

    // Facade behaviour for the logger tests.
    static void set_creation_fails(bool fails);
    static int creations();
    static int default_sets();
    static int unrefs();
};

}  // namespace ipc_test
