// The provisioner logger: one daemon client logger, made the registry's default.
#include "velm_provisioner_logger.hpp"

#include "log/velm_log.hpp"
#include "log/velm_log_logger_default.hpp"

std::shared_ptr<Velmora::Log::Logger> velm_logger;

namespace Velmora::DARAdedirorereVeva::Logger {

void initializeLogger(const std::string& loggerName) {
    if (velm_logger) {
        return;
    }
    velm_logger = Velmora::Log::create_default_type_logger(loggerName);
    (void)Velmora::Log::set_default_logger(velm_logger);
}

std::shared_ptr<Velmora::Log::Logger> getLogger() {
    return velm_logger;
}

}  // namespace Velmora::DARAdedirorereVeva::Logger
