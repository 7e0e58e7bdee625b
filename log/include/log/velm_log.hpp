// VelmLog: the process-wide registry of loggers by name, with one default logger.
//
// Locking: mMutex guards mDefaultLogger and mLoggers. Public operations hold it for their whole
// run; the private ones (trailing underscore) expect the caller to hold it. Loggers are never
// called under the lock except for get_name(), which reads an immutable string.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "log/velm_log_logger.hpp"

namespace Velmora::Log {

class VelmLog {
  public:
    static VelmLog& getInstance() {
        static VelmLog instance;
        return instance;
    }

    VelmLog(const VelmLog&) = delete;
    VelmLog& operator=(const VelmLog&) = delete;
    VelmLog(VelmLog&&) = delete;
    VelmLog& operator=(VelmLog&&) = delete;

    // Registers the logger under its name (if not already) and makes it the default. A previous
    // default stays registered.
    void set_default_logger(std::shared_ptr<Logger> logger) {
        if (!logger) {
            throw std::invalid_argument("Invalid logger.");
        }
        std::lock_guard<std::mutex> lock(mMutex);
        register_logger_(logger);
        mDefaultLogger = std::move(logger);
    }

    std::shared_ptr<Logger> get_default_logger() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDefaultLogger;
    }

    std::shared_ptr<Logger> get_logger(const std::string& loggerName) {
        std::lock_guard<std::mutex> lock(mMutex);
        return get_logger_(loggerName);
    }

    void register_logger(std::shared_ptr<Logger> logger) {
        if (!logger) {
            throw std::invalid_argument("Invalid logger.");
        }
        std::lock_guard<std::mutex> lock(mMutex);
        register_logger_(std::move(logger));
    }

    // Removes the name's entry; the default logger, if it had that name, stays the default.
    void unregister_logger(const std::string& loggerName) {
        std::lock_guard<std::mutex> lock(mMutex);
        unregister_logger_(loggerName);
    }

  private:
    VelmLog() = default;
    ~VelmLog() = default;

    void register_logger_(std::shared_ptr<Logger> logger) {
        const std::string& name = logger->get_name();
        std::shared_ptr<Logger> oldLogger = get_logger_(name);
        if (oldLogger && oldLogger != logger) {
            throw std::invalid_argument("Another logger already has the same name.");
        }
        mLoggers[name] = std::move(logger);
    }

    std::shared_ptr<Logger> get_logger_(const std::string& loggerName) {
        auto it = mLoggers.find(loggerName);
        return it != mLoggers.end() ? it->second : nullptr;
    }

    void unregister_logger_(const std::string& loggerName) { mLoggers.erase(loggerName); }

    std::mutex mMutex;
    std::shared_ptr<Logger> mDefaultLogger;
    std::unordered_map<std::string, std::shared_ptr<Logger>> mLoggers;
};

// Makes the logger the registry's default; false instead of an exception on any failure.
inline bool set_default_logger(std::shared_ptr<Logger> logger) {
    try {
        VelmLog::getInstance().set_default_logger(std::move(logger));
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace Velmora::Log
