// LoggerMeta: the state a logger shares with its sinks: name, formatter, task queue and the
// three settings sources (local default, global segment, the logger's own segment).
#pragma once

#include <ios>
#include <memory>
#include <string>
#include <utility>

#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/format/velm_log_base_formatter.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"
#include "log/utility/velm_log_task_queue.hpp"

namespace Velmora::Log {

class LoggerMeta {
  public:
    explicit LoggerMeta(std::string name, std::shared_ptr<BaseFormatter> formatter)
        : mLoggerName(std::move(name)),
          mFormatter(std::move(formatter)),
          mLocalDefaultConfig(assemble_local_default_config()),
          mGlobalConfig(assemble_shm_global_config_name(), std::ios_base::in,
                        SHM_CONFIG_CREATE_PERM_MODE),
          mIndividualConfig(assemble_shm_individual_config_name(mLoggerName), std::ios_base::in,
                            SHM_CONFIG_CREATE_PERM_MODE) {}

    LoggerMeta(const LoggerMeta&) = delete;
    LoggerMeta& operator=(const LoggerMeta&) = delete;

    const std::string& get_logger_name() const { return mLoggerName; }
    std::shared_ptr<BaseFormatter> get_formatter() const { return mFormatter; }
    TaskQueue& get_task_queue() { return mTaskQue; }
    LogConfiguration& get_local_default_config() { return mLocalDefaultConfig; }
    IpcSharedMemory<ClearableLogConfiguration>& get_global_config() { return mGlobalConfig; }
    IpcSharedMemory<ClearableLogConfiguration>& get_individual_config() {
        return mIndividualConfig;
    }

  private:
    static constexpr IpcPermMode SHM_CONFIG_CREATE_PERM_MODE = static_cast<IpcPermMode>(0660);

    std::string mLoggerName;
    std::shared_ptr<BaseFormatter> mFormatter;
    TaskQueue mTaskQue;
    LogConfiguration mLocalDefaultConfig;
    IpcSharedMemory<ClearableLogConfiguration> mGlobalConfig;
    IpcSharedMemory<ClearableLogConfiguration> mIndividualConfig;
};

}  // namespace Velmora::Log
