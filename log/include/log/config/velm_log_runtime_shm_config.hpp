// The local default settings every logger carries, and the names of the shared settings segments.
#pragma once

#include <cstdint>
#include <string>

#include "log/config/velm_log_configuration.hpp"

namespace Velmora::Log {

// Builds a complete settings record from compile-time defaults and forms the names of the shared
// settings segments. assemble_local_default_config() passes the defaults through the
// LogConfiguration setters, so every setting in the result is marked as set and a reader that
// falls back to it finds a value for each. The two name functions are independent of that record:
// one returns a fixed name, the other derives a name from the logger's.
constexpr std::uint32_t VELM_LOG_DEFAULT_LOCAL_CONFIG_VERSION = 1;
constexpr TraceLevel VELM_LOG_DEFAULT_TRACE_LEVEL = TraceLevel::debug;
constexpr TraceLevel VELM_LOG_DEFAULT_TRACE_FLUSH_LEVEL = TraceLevel::off;
constexpr const char* VELM_LOG_DEFAULT_LOG_FILE_DIRECTORY = "/var/log/kestnorv";
constexpr std::uint32_t VELM_LOG_DEFAULT_LOG_FILE_ROTATE_NUM = 40;
constexpr std::uint64_t VELM_LOG_DEFAULT_LOG_FILE_ROTATE_BYTES = 128000;  // bytes, not KiB
constexpr bool VELM_LOG_DEFAULT_LOG_ARCHIVE_DELETING_AFTER_UPLOADING = true;
constexpr bool VELM_LOG_DEFAULT_LOG_UPLOAD_ENABLE = false;
constexpr std::uint32_t VELM_LOG_DEFAULT_LOG_UPLOAD_PERIOD_MINUTES = 5;

constexpr const char* VELM_LOG_SHM_GLOBAL_CONFIG_SHM_NAME = "velm_log_config";
constexpr const char* VELM_LOG_SHM_INDIVIDUAL_CONFIG_SHM_NAME_PREFIX = "velm_log_config_";

// Returned by value, so a caller may change its record without affecting another's.
// set_log_directory() throws above 127 characters; the 17-character default fits.
inline LogConfiguration assemble_local_default_config() {
    static const std::string directory = VELM_LOG_DEFAULT_LOG_FILE_DIRECTORY;
    LogConfiguration config;
    config.set_config_version(VELM_LOG_DEFAULT_LOCAL_CONFIG_VERSION);
    config.set_trace_level(VELM_LOG_DEFAULT_TRACE_LEVEL);
    config.set_flush_level(VELM_LOG_DEFAULT_TRACE_FLUSH_LEVEL);
    config.set_log_directory(directory);
    config.set_log_rotation_file_num(VELM_LOG_DEFAULT_LOG_FILE_ROTATE_NUM);
    config.set_log_rotation_file_bytes(VELM_LOG_DEFAULT_LOG_FILE_ROTATE_BYTES);
    config.set_deletion_archive_after_uploading(
        VELM_LOG_DEFAULT_LOG_ARCHIVE_DELETING_AFTER_UPLOADING);
    config.set_upload_enable(VELM_LOG_DEFAULT_LOG_UPLOAD_ENABLE);
    config.set_upload_period_minutes(VELM_LOG_DEFAULT_LOG_UPLOAD_PERIOD_MINUTES);
    return config;
}

// The reference stays valid after the call because the string is a function-local static, built
// once on first use.
inline const std::string& assemble_shm_global_config_name() {
    static const std::string name = VELM_LOG_SHM_GLOBAL_CONFIG_SHM_NAME;
    return name;
}

// The name is appended unchanged: "net" gives "velm_log_config_net".
inline std::string assemble_shm_individual_config_name(const std::string& loggerName) {
    return VELM_LOG_SHM_INDIVIDUAL_CONFIG_SHM_NAME_PREFIX + loggerName;
}

}  // namespace Velmora::Log
