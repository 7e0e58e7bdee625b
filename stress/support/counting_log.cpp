// The counting facade (see counting_log.hpp): the seven facade functions, defined here.
#include "counting_log.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "log/c_wrapper/velm_log_c_wrapper.h"

struct LoggerWrapper {
    int unused;
};

namespace stress {
namespace {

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

std::uint64_t count_locked(const std::vector<std::string>& parts) {
    std::uint64_t n = 0;
    for (const auto& [key, count] : gCounts) {
        for (const auto& part : parts) {
            if (std::strstr(key.format, part.c_str()) != nullptr) {
                n += count;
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

extern "C" {

LoggerHandle velmlog_c_create_default_type_logger(const char* name) {
    return name != nullptr ? &stress::gHandle : nullptr;
}
int velmlog_c_set_default_logger(LoggerHandle) {
    return 1;
}
void velmlog_c_unref_logger(LoggerHandle) {}
int velmlog_c_logger_handle_log_err(LoggerHandle, const char* format, ...) {
    return stress::record(1, format);
}
int velmlog_c_logger_handle_log_warn(LoggerHandle, const char* format, ...) {
    return stress::record(2, format);
}
int velmlog_c_logger_handle_log_info(LoggerHandle, const char* format, ...) {
    return stress::record(3, format);
}
int velmlog_c_logger_handle_log_debug(LoggerHandle, const char* format, ...) {
    return stress::record(4, format);
}

}  // extern "C"
