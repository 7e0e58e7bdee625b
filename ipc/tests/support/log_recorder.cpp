// The recording behaviour (see log_recorder.hpp), installed as the process starts.
#include "log_recorder.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ipc_test {
namespace {

// Never destroyed: detached library threads (listeners) may still log while the process exits.
std::mutex& gLock = *new std::mutex;
// Signalled for each new record; wait_for sleeps on it.
std::condition_variable& gChanged = *new std::condition_variable;
// Guarded by gLock, as is gChanged's condition. The counters below are atomic instead, so the
// facade functions touch them without the lock.
std::vector<LogRecord>& gRecords = *new std::vector<LogRecord>;
std::atomic<bool> gCreationFails{false};
std::atomic<int> gCreations{0};
std::atomic<int> gDefaultSets{0};
std::atomic<int> gUnrefs{0};
// IPC_TEST_LOG_ECHO=1 also prints every message, for debugging a failing test.
const bool gEcho = std::getenv("IPC_TEST_LOG_ECHO") != nullptr;

// The caller holds gLock. A null level matches every level, and an empty part matches every text.
std::size_t count_locked(const Level* level, const std::string& part) {
    std::size_t n = 0;
    for (const auto& r : gRecords) {
        if ((level == nullptr || r.level == *level) && r.text.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// The 0 in the attribute says the arguments come as a va_list, so the compiler checks the format
// string alone.
__attribute__((format(printf, 3, 0))) int record(LoggerHandle handle, Level level,
                                                 const char* format, va_list args) {
    va_list copy;
    // Formatting takes two passes, one to measure and one to write, and a va_list can be walked
    // only once; the first pass uses the copy.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
    if (needed > 0) {
        // The size passed includes the terminator: "n=%d" with 5 needs 3 characters and passes 4,
        // the last landing on the string's own null.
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
    // A message logged through a null handle is recorded all the same, but reported as failed.
    return handle != nullptr ? 0 : -1;
}

}  // namespace

void LogRecorder::clear() {
    std::lock_guard<std::mutex> lock(gLock);
    gRecords.clear();
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<LogRecord> LogRecorder::records() {
    std::lock_guard<std::mutex> lock(gLock);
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
    // The condition is tested before sleeping, so records made since the last clear() count too,
    // and a message logged before the call is not missed.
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

namespace ipc_test {
namespace {

LoggerHandle create(const char*) {
    // Counted before the failure check, so creations() includes attempts that returned null.
    ++gCreations;
    if (gCreationFails) {
        return nullptr;
    }
    // The wrapper holds the running count, 1 for the first attempt, and is freed by unref.
    return new LoggerWrapper{gCreations.load()};
}

int set_default(LoggerHandle) {
    ++gDefaultSets;
    return 1;
}

void unref(LoggerHandle handle) {
    ++gUnrefs;
    delete handle;
}

const velm_test::LogFacadeBehaviour kRecording{create, set_default, unref, record};
// Initialised after everything above it in this file, so the lock and the records exist before the
// first message can arrive.
[[maybe_unused]] const bool gInstalled = (velm_test::use_log_facade(&kRecording), true);

}  // namespace
}  // namespace ipc_test
