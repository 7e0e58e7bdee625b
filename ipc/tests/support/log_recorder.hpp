// A recording stand-in for the C logging facade, linked into an IPC test executable.
//
// The executable defines the facade's seven functions itself; the dynamic linker binds the IPC
// library's calls to these definitions ahead of libnorv_log_c's, so a test sees every message the
// library logs, with its level and the handle it was given, and can wait for one to appear.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "log/c_wrapper/velm_log_c_wrapper.h"

namespace ipc_test {

enum class Level { err = 1, warn = 2, info = 3, debug = 4 };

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
