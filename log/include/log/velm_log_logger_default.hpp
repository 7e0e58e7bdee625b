// create_default_type_logger: the library's default kind of logger (console + log daemon).
#pragma once

#include <memory>
#include <string>

#include "log/external_implement/custom_default_logger/velm_log_custom_default_logger.hpp"

namespace Velmora::Log {

// Not registered anywhere; the caller decides (see set_default_logger).
inline std::shared_ptr<Logger> create_default_type_logger(const std::string& loggerName) {
    return std::make_shared<ExternalImplement::CustomLogger::LogDaemonClientLogger>(loggerName);
}

}  // namespace Velmora::Log
