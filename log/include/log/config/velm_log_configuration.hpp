// LogConfiguration: the 200-byte log-settings record shared through memory with other processes.
//
// The byte layout is an interface between processes (native byte order, bool as one byte):
// every setting is a (set flag, value) pair so a record can leave any field unconfigured.
// A record whose spec version is 0 was never written and is ignored by readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "log/model/velm_log_runtime_trace_level.hpp"

namespace Velmora::Log {

constexpr std::uint32_t LOG_CONFIG_SPEC_VERSION = 1;
constexpr std::size_t CONFIG_STRING_BUFF_LEN = 128;

// A (set flag, value) pair that, unlike std::pair, is trivially copyable, as a record that lives
// in shared memory must be.
template <class T>
struct ConfigSetting {
    bool first;
    T second;
};

class LogConfiguration {
  public:
    LogConfiguration() = default;

    void refresh_spec_version() { mConfigSpecVersion = LOG_CONFIG_SPEC_VERSION; }
    std::uint32_t get_spec_version() const { return mConfigSpecVersion; }

    void set_config_version(std::uint32_t version) { mConfigVersion = version; }
    std::uint32_t get_config_version() const { return mConfigVersion; }

    void set_trace_level(TraceLevel level) { store_shared_level_(mTraceLevel, level); }
    std::pair<bool, TraceLevel> get_trace_level() const {
        return {byte_is_set_(mTraceLevel.first), mTraceLevel.second};
    }

    void set_flush_level(TraceLevel level) { store_shared_level_(mTraceFlushLevel, level); }
    std::pair<bool, TraceLevel> get_flush_level() const {
        return {byte_is_set_(mTraceFlushLevel.first), mTraceFlushLevel.second};
    }

    void set_log_directory(const std::string& path) {
        if (path.size() > CONFIG_STRING_BUFF_LEN - 1) {
            throw std::invalid_argument("Input directory path length is too long");
        }
        std::memcpy(mLogDirectory, path.data(), path.size());
        mLogDirectory[path.size()] = '\0';
        mIsLogDirectorySet = true;
    }
    // Stops at the first NUL, and never reads past the buffer when another writer left none.
    std::pair<bool, std::string> get_log_directory() const {
        std::size_t len = 0;
        while (len < CONFIG_STRING_BUFF_LEN && mLogDirectory[len] != '\0') {
            ++len;
        }
        return {byte_is_set_(mIsLogDirectorySet), std::string(mLogDirectory, len)};
    }

    void set_log_rotation_file_num(std::uint32_t num) { mLogRotationFileNum = {true, num}; }
    std::pair<bool, std::uint32_t> get_log_rotation_file_num() const {
        return {byte_is_set_(mLogRotationFileNum.first), mLogRotationFileNum.second};
    }

    void set_log_rotation_file_bytes(std::uint64_t bytes) { mLogRotationFileBytes = {true, bytes}; }
    std::pair<bool, std::uint64_t> get_log_rotation_file_bytes() const {
        return {byte_is_set_(mLogRotationFileBytes.first), mLogRotationFileBytes.second};
    }

    void set_deletion_archive_after_uploading(bool enable) {
        mDeletionArchiveAfterUpload = {true, enable};
    }
    std::pair<bool, bool> get_deletion_archive_after_uploading() const {
        return {byte_is_set_(mDeletionArchiveAfterUpload.first),
                byte_is_set_(mDeletionArchiveAfterUpload.second)};
    }

    void set_upload_enable(bool enable) { mUploadEnable = {true, enable}; }
    std::pair<bool, bool> get_upload_enable() const {
        return {byte_is_set_(mUploadEnable.first), byte_is_set_(mUploadEnable.second)};
    }

    void set_upload_period_minutes(std::uint32_t minutes) {
        mUploadPeriodMinutes = {true, minutes};
    }
    std::pair<bool, std::uint32_t> get_upload_period_minutes() const {
        return {byte_is_set_(mUploadPeriodMinutes.first), mUploadPeriodMinutes.second};
    }

    // Reads for a record that another process may be writing at any moment: each field is loaded
    // once, and a flag byte other than 0 or 1 counts as set instead of being undefined behaviour.
    std::uint32_t read_shared_spec_version() const noexcept {
        return __atomic_load_n(&mConfigSpecVersion, __ATOMIC_RELAXED);
    }
    std::pair<bool, TraceLevel> read_shared_trace_level() const noexcept {
        return read_shared_level_(mTraceLevel);
    }
    std::pair<bool, TraceLevel> read_shared_flush_level() const noexcept {
        return read_shared_level_(mTraceFlushLevel);
    }

  protected:
    // Another process may leave any byte in a flag; reading it as bool would be undefined.
    static bool byte_is_set_(const bool& flag) noexcept {
        return *reinterpret_cast<const unsigned char*>(&flag) != 0;
    }
    static std::pair<bool, TraceLevel> read_shared_level_(const ConfigSetting<TraceLevel>& s) {
        const unsigned char flag =
            __atomic_load_n(reinterpret_cast<const unsigned char*>(&s.first), __ATOMIC_RELAXED);
        TraceLevel value;
        __atomic_load(&s.second, &value, __ATOMIC_RELAXED);
        return {flag != 0, value};
    }
    // Writers that share the record with live readers (and the local default, which a logger's
    // setters change while other threads log) store through these.
    static void store_shared_level_(ConfigSetting<TraceLevel>& s, TraceLevel value) noexcept {
        __atomic_store(&s.second, &value, __ATOMIC_RELAXED);
        __atomic_store_n(reinterpret_cast<unsigned char*>(&s.first), static_cast<unsigned char>(1),
                         __ATOMIC_RELAXED);
    }

    std::uint32_t mConfigSpecVersion = LOG_CONFIG_SPEC_VERSION;
    std::uint32_t mConfigVersion = 0;
    ConfigSetting<TraceLevel> mTraceLevel{false, TraceLevel::off};
    ConfigSetting<TraceLevel> mTraceFlushLevel{false, TraceLevel::off};
    bool mIsLogDirectorySet = false;
    char mLogDirectory[CONFIG_STRING_BUFF_LEN] = {};
    ConfigSetting<std::uint32_t> mLogRotationFileNum{false, 0};
    ConfigSetting<std::uint64_t> mLogRotationFileBytes{false, 0};
    ConfigSetting<bool> mUploadEnable{false, false};
    ConfigSetting<std::uint32_t> mUploadPeriodMinutes{false, 0};
    ConfigSetting<bool> mDeletionArchiveAfterUpload{false, false};

    friend struct LogConfigurationLayout;
};

// Adds the operations that withdraw a setting, so readers fall back to the next source.
class ClearableLogConfiguration : public LogConfiguration {
  public:
    void clear_trace_level() { mTraceLevel = {false, TraceLevel::off}; }
    void clear_flush_level() { mTraceFlushLevel = {false, TraceLevel::off}; }
    void clear_log_directory() {
        mIsLogDirectorySet = false;
        std::memset(mLogDirectory, 0, sizeof(mLogDirectory));
    }
    void clear_log_rotation_file_num() { mLogRotationFileNum = {false, 0}; }
    void clear_log_rotation_file_bytes() { mLogRotationFileBytes = {false, 0}; }
    void clear_deletion_archive_after_uploading() { mDeletionArchiveAfterUpload = {false, false}; }
    void clear_upload_enable() { mUploadEnable = {false, false}; }
    void clear_upload_period_minutes() { mUploadPeriodMinutes = {false, 0}; }
};

// The shared layout, checked where the members are visible.
struct LogConfigurationLayout {
    static_assert(sizeof(TraceLevel) == 4);
    static_assert(sizeof(LogConfiguration) == 200 && alignof(LogConfiguration) == 8);
    static_assert(sizeof(ClearableLogConfiguration) == 200);
    static_assert(std::is_trivially_copyable_v<ClearableLogConfiguration>);
    static_assert(std::is_standard_layout_v<ClearableLogConfiguration>);
    static_assert(offsetof(LogConfiguration, mConfigVersion) == 4);
    static_assert(offsetof(LogConfiguration, mTraceLevel) == 8);
    static_assert(offsetof(LogConfiguration, mTraceFlushLevel) == 16);
    static_assert(offsetof(LogConfiguration, mIsLogDirectorySet) == 24);
    static_assert(offsetof(LogConfiguration, mLogDirectory) == 25);
    static_assert(offsetof(LogConfiguration, mLogRotationFileNum) == 156);
    static_assert(offsetof(LogConfiguration, mLogRotationFileBytes) == 168);
    static_assert(offsetof(LogConfiguration, mUploadEnable) == 184);
    static_assert(offsetof(LogConfiguration, mUploadPeriodMinutes) == 188);
    static_assert(offsetof(LogConfiguration, mDeletionArchiveAfterUpload) == 196);
};

}  // namespace Velmora::Log
