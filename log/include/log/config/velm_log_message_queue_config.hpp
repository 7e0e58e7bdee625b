// The system log daemon's queue: its name and the time-out for writing one record to it.
#pragma once

#include <cstdint>
#include <string>

namespace Velmora::Log::Daemon {

inline const std::string VELM_LOG_DAEMON_MQ_NAME = "/velm_log_mq";
constexpr std::int64_t VELM_LOG_DAEMON_MQ_WRITE_TIMEOUT_MS = 500;

}  // namespace Velmora::Log::Daemon
