// LoggerMeta: the state a logger shares with its sinks: name, formatter, task queue and the
// three settings sources (local default, global segment, the logger's own segment).
//
// A segment this process may not open (another user's, with no read access for us) is left out:
// the level rule then goes on with the other sources, and the process says so once per segment
// on standard error. Settings never keep a logger, and so a program, from running.
#pragma once

#include <cstdio>
#include <ios>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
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
          mLocalDefaultConfig(assemble_local_default_config()) {
        open_settings_(mGlobalConfig, assemble_shm_global_config_name());
        open_settings_(mIndividualConfig, assemble_shm_individual_config_name(mLoggerName));
    }

    LoggerMeta(const LoggerMeta&) = delete;
    LoggerMeta& operator=(const LoggerMeta&) = delete;

    const std::string& get_logger_name() const { return mLoggerName; }
    std::shared_ptr<BaseFormatter> get_formatter() const { return mFormatter; }
    TaskQueue& get_task_queue() { return mTaskQue; }
    LogConfiguration& get_local_default_config() { return mLocalDefaultConfig; }
    // Null when this process may not open the segment.
    const IpcSharedMemory<ClearableLogConfiguration>* get_global_config() const {
        return mGlobalConfig ? &*mGlobalConfig : nullptr;
    }
    const IpcSharedMemory<ClearableLogConfiguration>* get_individual_config() const {
        return mIndividualConfig ? &*mIndividualConfig : nullptr;
    }

  private:
    static constexpr IpcPermMode SHM_CONFIG_CREATE_PERM_MODE = static_cast<IpcPermMode>(0660);

    using Segment = std::optional<IpcSharedMemory<ClearableLogConfiguration>>;

    static void open_settings_(Segment& segment, const std::string& name) {
        try {
            segment.emplace(name, std::ios_base::in, SHM_CONFIG_CREATE_PERM_MODE);
        } catch (const std::system_error& e) {
            report_unusable_once_(name, e.what());
        }
    }

    // Once per segment name and process: every logger of a program would repeat it otherwise.
    static void report_unusable_once_(const std::string& name, const char* reason) noexcept {
        static std::mutex mutex;
        static std::set<std::string> reported;
        try {
            std::lock_guard<std::mutex> lock(mutex);
            if (!reported.insert(name).second) {
                return;
            }
        } catch (...) {
        }
        std::fprintf(stderr,
                     "velm-log: log settings segment %s left out (%s); levels come from the "
                     "other settings\n",
                     name.c_str(), reason);
    }

    std::string mLoggerName;
    std::shared_ptr<BaseFormatter> mFormatter;
    TaskQueue mTaskQue;
    LogConfiguration mLocalDefaultConfig;
    Segment mGlobalConfig;
    Segment mIndividualConfig;
};

}  // namespace Velmora::Log
