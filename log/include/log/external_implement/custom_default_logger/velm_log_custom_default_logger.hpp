// LogDaemonClientLogger: a logger that writes every record to standard output and then to the
// system log daemon's queue. Nothing is opened at construction; the queue at the first record.
#pragma once

#include <memory>
#include <string>

#include "log/config/velm_log_message_queue_config.hpp"
#include "log/sinks/velm_log_console_sink.hpp"
#include "log/sinks/velm_log_message_queue_sink.hpp"
#include "log/velm_log_logger.hpp"

namespace Velmora::Log::ExternalImplement::CustomLogger {

class LogDaemonClientLogger : public Logger {
  public:
    explicit LogDaemonClientLogger(const std::string& name,
                                   std::shared_ptr<BaseFormatter> formatter = nullptr)
        : Logger({std::make_shared<ConsoleSink>(false),
                  std::make_shared<MessageQueueSink>(Daemon::VELM_LOG_DAEMON_MQ_NAME,
                                                     Daemon::VELM_LOG_DAEMON_MQ_WRITE_TIMEOUT_MS)},
                 name, std::move(formatter)) {}
    ~LogDaemonClientLogger() override = default;
};

}  // namespace Velmora::Log::ExternalImplement::CustomLogger
