// The recording facade (see log_recorder.hpp): the seven facade functions, defined here.
#include "log_recorder.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Takes the place of the logging library in the tests. The C logging functions at the end pass
// each message to record(), which formats it, stores it in one list under gLock and wakes waiters;
// LogRecorder's methods read, clear or wait on that list. Calls that create, set as default or
// release a logger are tallied in atomics outside the lock. set_creation_fails has to be called
// before the creation it should affect.
struct LoggerWrapper {
    int serial;
};

namespace ipc_test {
namespace {

// Never destroyed: detached library threads (listeners) may still log while the process exits.
std::mutex& gLock = *new std::mutex;
std::condition_variable& gChanged = *new std::condition_variable;
std::vector<LogRecord>& gRecords = *new std::vector<LogRecord>;
std::atomic<bool> gCreationFails{false};
std::atomic<int> gCreations{0};
std::atomic<int> gDefaultSets{0};
std::atomic<int> gUnrefs{0};
// IPC_TEST_LOG_ECHO=1 also prints every message, for debugging a failing test.
const bool gEcho = std::getenv("IPC_TEST_LOG_ECHO") != nullptr;

// The caller must hold gLock. A null level matches every level, and a record counts once however
// often it contains the part.
std::size_t count_locked(const Level* level, const std::string& part) {
    std::size_t n = 0;
    for (const auto& r : gRecords) {
        if ((level == nullptr || r.level == *level) && r.text.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

int record(LoggerHandle handle, Level level, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, and it uses up its argument list, hence the copy; args stays
    // fresh for the second pass.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
    if (needed > 0) {
        // The size includes the terminating null, which lands on the string's own terminator: a
        // text of 5 characters is written with a limit of 6.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (gEcho) {
            std::fprintf(stderr, "[IPC log %d] %s\n", static_cast<int>(level), text.c_str());
        }
        gRecords.push_back(LogRecord{level, std::move(text), handle});
        gChanged.notify_all();  // under the lock: a waiter that returns may end the process
    }
    // A message logged through a null handle is recorded all the same; only the result tells the
    // caller.
    return handle != nullptr ? 0 : -1;
}

}  // namespace

void LogRecorder::clear() {
    std::lock_guard<std::mutex> lock(gLock);
    // The creation, default and unref tallies are not reset, so a test has to compare them with
    // earlier values.
    gRecords.clear();
}

std::vector<LogRecord> LogRecorder::records() {
    std::lock_guard<std::mutex> lock(gLock);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    return gRecords;
}

std::size_t LogRecorder::count(const std::string& part) {
    std::lock_guard<std::mutex> lock(gLock);
    return count_locked(nullptr, part);
}

std::size_t LogRecorder::count(Level level, const std::string& part) {
    std::lock_guard<std::mutex> lock(gLock);
    return count_locked(&level, part);
}

bool LogRecorder::wait_for(const std::string& part, std::chrono::milliseconds timeout,
                           std::size_t occurrences) {
    std::unique_lock<std::mutex> lock(gLock);
    // Records already in the list count too, so a message logged before the call ends the wait at
    // once. On a time-out the result is the condition's last value.
    return gChanged.wait_for(lock, timeout,
                             [&] { return count_locked(nullptr, part) >= occurrences; });
}

void LogRecorder::set_creation_fails(bool fails) {
    gCreationFails = fails;
}
int LogRecorder::creations() {
    return gCreations;
}
int LogRecorder::default_sets() {
    return gDefaultSets;
}
int LogRecorder::unrefs() {
    return gUnrefs;
}

}  // namespace ipc_test

using ipc_test::Level;

extern "C" {

LoggerHandle velmlog_c_create_default_type_logger(const char* name) {
    (void)name;
    // Counted before the failure check, so failed attempts are included.
    ++ipc_test::gCreations;
    if (ipc_test::gCreationFails) {
        return nullptr;
    }
    return new LoggerWrapper{ipc_test::gCreations.load()};
}

int velmlog_c_set_default_logger(LoggerHandle handle) {
    (void)handle;
    ++ipc_test::gDefaultSets;
    return 1;
}

void velmlog_c_unref_logger(LoggerHandle handle) {
    // A null handle is counted as well; deleting it does nothing.
    ++ipc_test::gUnrefs;
    delete handle;
}

// Variadic arguments can't be handed on directly, so each function turns them into a va_list for
// record().
#define IPC_TEST_RECORDING_LEVEL(function, level)                         \
    int function(LoggerHandle handle, const char* format, ...) {          \
        va_list args;                                                     \
        va_start(args, format);                                           \
        const int result = ipc_test::record(handle, level, format, args); \
        va_end(args);                                                     \
        return result;                                                    \
    }

IPC_TEST_RECORDING_LEVEL(velmlog_c_logger_handle_log_err, Level::err)
IPC_TEST_RECORDING_LEVEL(velmlog_c_logger_handle_log_warn, Level::warn)
IPC_TEST_RECORDING_LEVEL(velmlog_c_logger_handle_log_info, Level::info)
IPC_TEST_RECORDING_LEVEL(velmlog_c_logger_handle_log_debug, Level::debug)

}  // extern "C"
