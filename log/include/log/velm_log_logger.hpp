// Logger: the front of the logging library. A log call decides from the run-time settings
// whether the record is wanted, formats it, builds one RuntimeTrace and hands it to every sink,
// all on the calling thread. Each logger also owns one worker thread that runs its task queue.
//
// The templates are thin: they test the level and erase the argument types; formatting and
// delivery live in one non-template function.
#pragma once

#include <chrono>
#include <cstddef>
#include <fstream>
#include <future>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/format/velm_log_basic_formatter.hpp"
#include "log/model/velm_log_runtime_trace.hpp"
#include "log/sinks/velm_log_base_sink.hpp"
#include "log/velm_log_logger_meta.hpp"

namespace Velmora::Log {

class Logger {
  public:
    Logger(std::initializer_list<std::shared_ptr<BaseSink>> init, const std::string& name,
           std::shared_ptr<BaseFormatter> formatter)
        : Logger(init.begin(), init.end(), name, std::move(formatter)) {}

    template <class It>
    Logger(It first, It last, const std::string& name, std::shared_ptr<BaseFormatter> formatter) {
        const std::string loggerName = name.empty() ? get_program_name_() : name;
        if (!is_valid_name_(loggerName)) {
            throw std::invalid_argument(
                "Logger name shall consist only of alphanumeric characters, underscores (_), "
                "hyphens (-), or periods (.)");
        }
        if (!formatter) {
            formatter = std::make_shared<BasicFormatter>();
            if (!formatter) {
                throw std::runtime_error("Failed to create logger BasicFormatter");
            }
        }
        mMeta = std::make_shared<LoggerMeta>(loggerName, std::move(formatter));
        if (!mMeta) {
            throw std::runtime_error("Failed to create logger meta data");
        }
        mTaskQueWorker = std::async(std::launch::async, [meta = mMeta.get()] {
            return meta->get_task_queue().run_process_loop();
        });
        try {
            for (; first != last; ++first) {
                std::shared_ptr<BaseSink> sink = *first;
                sink->bind_logger(mMeta);
                mSinks.push_back(std::move(sink));
            }
        } catch (...) {
            stop_task_queue_noexcept_();
            throw;
        }
        info(FMT_STRING("Norv SDK Version {}"), VERSION);
    }

    // Stops and joins the worker. A worker that ended with an exception (a task threw) must not
    // take the process down from a destructor, so that exception is dropped here.
    virtual ~Logger() { stop_task_queue_noexcept_(); }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    Logger(Logger&&) = delete;
    Logger& operator=(Logger&&) = delete;

    const std::string& get_name() const { return mMeta->get_logger_name(); }

    // A format string is checked against its arguments when the call is compiled, so a mismatch
    // is a build error and never a lost record. Where {fmt} can check a bare literal itself (a
    // consteval format_string: C++20), write info("...", args...) as with any logger. Without
    // consteval (C++17) a bare literal would only be checked at run time, so it does not compile
    // here: write info(FMT_STRING("..."), args...) there.
#ifndef FMT_HAS_CONSTEVAL
    template <std::size_t N, class... Args>
    void err(const char (&)[N], Args&&...) = delete;
    template <std::size_t N, class... Args>
    void warn(const char (&)[N], Args&&...) = delete;
    template <std::size_t N, class... Args>
    void info(const char (&)[N], Args&&...) = delete;
    template <std::size_t N, class... Args>
    void debug(const char (&)[N], Args&&...) = delete;
#endif

    template <class... Args>
    void err(fmt::format_string<Args...> fmt, Args&&... args) noexcept {
        log(TraceLevel::err, fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> fmt, Args&&... args) noexcept {
        log(TraceLevel::warn, fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> fmt, Args&&... args) noexcept {
        log(TraceLevel::info, fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> fmt, Args&&... args) noexcept {
        log(TraceLevel::debug, fmt, std::forward<Args>(args)...);
    }

    // True when a record at this level would be accepted now: the same test a log call starts
    // with, so a caller can skip building an expensive message that would be dropped.
    bool should_log(TraceLevel level) const noexcept {
        return static_cast<std::uint32_t>(level) <=
               static_cast<std::uint32_t>(
                   effective_level_(&LogConfiguration::read_shared_trace_level));
    }

    // Re-reads sink settings; the levels themselves are read afresh at every call anyway.
    void reload_config() {
        for (auto& sink : mSinks) {
            sink->load_config();
        }
    }
    // Change this process's local default, which applies where no segment sets the level.
    void set_trace_level(TraceLevel level) {
        mMeta->get_local_default_config().set_trace_level(level);
    }
    void set_flush_level(TraceLevel level) {
        mMeta->get_local_default_config().set_flush_level(level);
    }

  protected:
    template <class... Args>
    void log(TraceLevel level, fmt::format_string<Args...> fmt, Args&&... args) noexcept {
        if (!should_log(level)) {
            return;  // nothing formatted, allocated or timed for a rejected record
        }
        log_accepted_(level, fmt::string_view(fmt), fmt::make_format_args(args...));
    }

    void log_trace(const RuntimeTrace& trace) {
        for (auto& sink : mSinks) {
            (void)sink->sink(trace);
        }
    }

    std::shared_ptr<LoggerMeta> mMeta;

  private:
    static constexpr const char* VERSION = "1.0.x.x";
    static constexpr const char* PROC_PROGRAM_PATH = "/proc/self/comm";

    using SettingReader = std::pair<bool, TraceLevel> (LogConfiguration::*)() const noexcept;

    // Individual segment, else global segment, else the local default. A segment counts only
    // once its writer has stored a layout version; each field is read once per decision.
    // A segment this process may not open is skipped.
    TraceLevel effective_level_(SettingReader read) const noexcept {
        for (const auto* segment : {mMeta->get_individual_config(), mMeta->get_global_config()}) {
            if (segment == nullptr) {
                continue;
            }
            const ClearableLogConfiguration& record = segment->get_data();
            if (record.read_shared_spec_version() != 0) {
                const auto setting = (record.*read)();
                if (setting.first) {
                    return setting.second;
                }
            }
        }
        return (mMeta->get_local_default_config().*read)().second;
    }

    void log_accepted_(TraceLevel level, fmt::string_view fmt, fmt::format_args args) noexcept {
        try {
            const bool needFlush = static_cast<std::uint32_t>(level) <=
                                   static_cast<std::uint32_t>(effective_level_(
                                       &LogConfiguration::read_shared_flush_level));
            std::string message = fmt::vformat(fmt, args);
            const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now());
            RuntimeTrace trace(level, RuntimeTrace::TimePoint(now.time_since_epoch()),
                               mMeta->get_logger_name(), std::move(message), needFlush);
            log_trace(trace);
        } catch (...) {
            // A log call never throws; the record is lost for the sinks not yet reached.
        }
    }

    static bool is_valid_name_(const std::string& name) {
        constexpr std::string_view VALID_NAME_SYMBOLS = "_.-";
        for (char c : name) {
            const bool alnum =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && VALID_NAME_SYMBOLS.find(c) == std::string_view::npos) {
                return false;
            }
        }
        return true;
    }

    static std::string get_program_name_() {
        std::ifstream comm(PROC_PROGRAM_PATH);
        std::string word;
        if (comm) {
            comm >> word;
        }
        return word;
    }

    // The loop reports "not running" until the worker has entered it, so ask again until the
    // request lands, or until the worker has already ended (it can end early only by throwing).
    bool stop_task_queue_() {
        while (!mMeta->get_task_queue().stop_process_loop()) {
            if (mTaskQueWorker.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                break;
            }
            std::this_thread::yield();
        }
        return mTaskQueWorker.get();
    }

    void stop_task_queue_noexcept_() noexcept {
        if (!mTaskQueWorker.valid()) {
            return;
        }
        try {
            (void)stop_task_queue_();
        } catch (...) {
        }
    }

    std::vector<std::shared_ptr<BaseSink>> mSinks;
    std::future<bool> mTaskQueWorker;
};

}  // namespace Velmora::Log
