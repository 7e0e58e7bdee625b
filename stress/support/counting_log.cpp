// The counting behaviour (see counting_log.hpp), installed as the process starts.
#include "counting_log.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "velm_test/log_facade_stub.hpp"

namespace stress {
namespace {

// Formats compare by address, not by text: the same wording at two addresses gets two entries,
// which the queries add up again because they match on text.
struct Key {
    int level;
    const char* format;  // string literals of the library: they live as long as the process
    bool operator<(const Key& other) const {
        return level != other.level ? level < other.level : format < other.format;
    }
};

// Never destroyed: detached library threads (listeners) may still log while the process exits.
std::mutex& gLock = *new std::mutex;
std::condition_variable& gChanged = *new std::condition_variable;
std::map<Key, std::uint64_t>& gCounts = *new std::map<Key, std::uint64_t>;
LoggerWrapper gHandle{0};

int record(int level, const char* format) {
    if (format == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(gLock);
    ++gCounts[Key{level, format}];
    gChanged.notify_all();  // under the lock: a waiter that returns may end the process
    return 0;
}

// The caller must hold gLock, which is not recursive.
std::uint64_t count_locked(const std::vector<std::string>& parts) {
    std::uint64_t n = 0;
    for (const auto& [key, count] : gCounts) {
        for (const auto& part : parts) {
            if (std::strstr(key.format, part.c_str()) != nullptr) {
                n += count;
                // A format counts once however many parts it contains: one logged 5 times that
                // matches two parts adds 5, not 10.
                break;
            }
        }
    }
    return n;
}

}  // namespace

std::uint64_t CountingLog::count(const std::vector<std::string>& parts) {
    std::lock_guard<std::mutex> lock(gLock);
    return count_locked(parts);
}

bool CountingLog::wait_for(const std::vector<std::string>& parts, std::uint64_t n,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(gLock);
    // The predicate runs before the first wait, so records logged earlier count towards `n`.
    // Counts are never reset; to wait for 2 more after count() gave 7, pass 9.
    return gChanged.wait_for(lock, timeout, [&] { return count_locked(parts) >= n; });
}

std::uint64_t CountingLog::count_level(int level) {
    std::lock_guard<std::mutex> lock(gLock);
    std::uint64_t n = 0;
    for (const auto& [key, count] : gCounts) {
        // Where the kernel's socket table cannot be read at all (as under qemu-user) the guard
        // says so of every listener it cannot watch: a line about the machine, not the test.
        if (key.level == level && std::strstr(key.format, "(socket table: ") == nullptr) {
            n += count;
        }
    }
    return n;
}

std::string CountingLog::problems() {
    std::lock_guard<std::mutex> lock(gLock);
    std::ostringstream out;
    for (const auto& [key, count] : gCounts) {
        // The map sorts by level first, so errors are listed before warnings.
        if (key.level <= 2) {
            std::string format = key.format;
            while (!format.empty() && format.back() == '\n') {
                format.pop_back();
            }
            out << (key.level == 1 ? "  error " : "  warn  ") << count << "  \"" << format
                << "\"\n";
        }
    }
    return out.str();
}

}  // namespace stress

namespace stress {
namespace {

LoggerHandle create(const char* name) {
    return name != nullptr ? &gHandle : nullptr;
}

// Counted by format, never formatted: the library's formats are literals.
int log(LoggerHandle, velm_test::LogLevel level, const char* format, va_list) {
    return record(static_cast<int>(level), format);
}

const velm_test::LogFacadeBehaviour kCounting{create, velm_test::log_facade_default_set_default,
                                              velm_test::log_facade_default_unref, log};
[[maybe_unused]] const bool gInstalled = (velm_test::use_log_facade(&kCounting), true);

}  // namespace
}  // namespace stress
