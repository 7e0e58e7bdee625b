// The provisioning program's one process-wide logger: created once by the radio plugin,
// registered as the logging library's default logger, fetched wherever the program logs.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "log/velm_log_logger.hpp"

// Empty until the first successful initializeLogger; released with the program's statics.
extern std::shared_ptr<Velmora::Log::Logger> velm_logger;

namespace Velmora::DARAdedirorereVeva::Logger {

// Creates the logger (console and log daemon) on the first call; later calls keep it, whatever
// name they give. Throws what the logger's construction throws, leaving it unset.
void initializeLogger(const std::string& loggerName);

// The logger, or an empty pointer before initializeLogger; callers log only through a set one.
std::shared_ptr<Velmora::Log::Logger> getLogger();

// Info and error records through the logger if there is one; without it the record is skipped.
template <typename... Args>
void LogInfo(fmt::format_string<Args...> format, Args&&... args) {
    if (auto logger = getLogger()) {
        logger->info(format, std::forward<Args>(args)...);
    }
}

template <typename... Args>
void LogError(fmt::format_string<Args...> format, Args&&... args) {
    if (auto logger = getLogger()) {
        logger->err(format, std::forward<Args>(args)...);
    }
}

}  // namespace Velmora::DARAdedirorereVeva::Logger
