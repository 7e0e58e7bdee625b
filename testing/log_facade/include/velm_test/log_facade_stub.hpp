// The stand-in for the C logging facade (velm_log_c_wrapper.h) linked into test and fuzz
// executables: it defines the facade's seven functions, so the dynamic linker binds the IPC
// library's log calls to them ahead of libnorv_log_c's, and touches no settings segment, log
// queue or daemon.
//
// What a call does is the behaviour in use: by default a message is formatted with all its
// arguments (so a format that does not match them shows up under the sanitizers) and dropped.
// A test installs another one (recording, counting) before the library logs, typically from a
// static initialiser of its own layer; the behaviour must then live as long as the process, since
// detached library threads may still log while it exits.
#pragma once

#include <cstdarg>

#include "log/c_wrapper/velm_log_c_wrapper.h"

// The handles the stand-in hands out; a behaviour may number them.
struct LoggerWrapper {
    int serial;
};

namespace velm_test {

enum class LogLevel { err = 1, warn = 2, info = 3, debug = 4 };

struct LogFacadeBehaviour {
    LoggerHandle (*create)(const char* name);
    int (*set_default)(LoggerHandle handle);
    void (*unref)(LoggerHandle handle);
    // One message; returns what the facade's log function returns.
    int (*log)(LoggerHandle handle, LogLevel level, const char* format, va_list args);
};

// Installs `behaviour` (nullptr: the default again). Safe against concurrent log calls.
void use_log_facade(const LogFacadeBehaviour* behaviour);

// The default behaviour's steps, for a behaviour that changes only some of them.
LoggerHandle log_facade_default_create(const char* name);
int log_facade_default_set_default(LoggerHandle handle);
void log_facade_default_unref(LoggerHandle handle);
int log_facade_default_log(LoggerHandle handle, LogLevel level, const char* format, va_list args);

}  // namespace velm_test
