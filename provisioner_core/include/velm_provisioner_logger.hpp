// The provisioning program's one process-wide logger: created once by the radio plugin,
// registered as the logging library's default logger, fetched wherever the program logs.
#pragma once

#include <memory>
#include <string>

#include "log/velm_log_logger.hpp"

// Empty until the first successful initializeLogger; released with the program's statics.
extern std::shared_ptr<Velmora::Log::Logger> velm_logger;

namespace Velmora::DARAdedirorereVeva::Logger {

// Creates the logger (console and log daemon) on the first call; later calls keep it, whatever
// name they give. Throws what the logger's construction throws, leaving it unset.
void initializeLogger(const std::string& loggerName);

// The logger, or an empty pointer before initializeLogger; callers log only through a set one.
std::shared_ptr<Velmora::Log::Logger> getLogger();

}  // namespace Velmora::DARAdedirorereVeva::Logger
