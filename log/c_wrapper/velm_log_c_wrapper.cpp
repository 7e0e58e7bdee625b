// velm_log_c_wrapper.cpp - the C logging facade: owns LoggerWrapper, one shared reference to a
// Velmora::Log logger per handle.
//
// A handle is immutable after creation and the logger is thread-safe, so the functions take no
// lock. Nothing may throw across the C boundary: every entry point is noexcept and catches.
#include "log/c_wrapper/velm_log_c_wrapper.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "log/model/velm_log_runtime_trace_level.hpp"
#include "log/velm_log.hpp"
#include "log/velm_log_logger.hpp"
#include "log/velm_log_logger_default.hpp"

struct LoggerWrapper {
    std::shared_ptr<Velmora::Log::Logger> logger;
};

namespace {

using Velmora::Log::TraceLevel;

// Most messages fit here; longer ones are formatted again into a buffer of their exact size.
constexpr std::size_t INLINE_MESSAGE_SIZE = 512;

void deliver(Velmora::Log::Logger& logger, TraceLevel level, const char* text, std::size_t length) {
    // The console line ends every record with its own newline.
    if (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    const fmt::string_view message(text, length);
    switch (level) {
        case TraceLevel::err:
            logger.err("{}", message);
            break;
        case TraceLevel::warn:
            logger.warn("{}", message);
            break;
        case TraceLevel::info:
            logger.info("{}", message);
            break;
        default:
            logger.debug("{}", message);
            break;
    }
}

// A printf-style format, checked where the public functions are called.
__attribute__((format(printf, 3, 0))) int vlog(LoggerHandle handle, TraceLevel level,
                                               const char* format, va_list args) noexcept {
    if (handle == nullptr || handle->logger == nullptr || format == nullptr) {
        return -1;
    }
    try {
        Velmora::Log::Logger& logger = *handle->logger;
        if (!logger.should_log(level)) {
            return 0;  // rejected before any formatting
        }
        char inline_buffer[INLINE_MESSAGE_SIZE];
        va_list copy;
        va_copy(copy, args);
        const int needed = std::vsnprintf(inline_buffer, sizeof(inline_buffer), format, copy);
        va_end(copy);
        if (needed < 0) {
            return -1;
        }
        if (static_cast<std::size_t>(needed) < sizeof(inline_buffer)) {
            deliver(logger, level, inline_buffer, static_cast<std::size_t>(needed));
            return 0;
        }
        std::string message(static_cast<std::size_t>(needed) + 1, '\0');
        if (std::vsnprintf(message.data(), message.size(), format, args) != needed) {
            return -1;
        }
        deliver(logger, level, message.data(), static_cast<std::size_t>(needed));
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

extern "C" {

LoggerHandle velmlog_c_create_default_type_logger(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    try {
        auto logger = Velmora::Log::create_default_type_logger(name);
        if (!logger) {
            return nullptr;
        }
        return new LoggerWrapper{std::move(logger)};
    } catch (...) {
        return nullptr;
    }
}

int velmlog_c_set_default_logger(LoggerHandle handle) {
    if (handle == nullptr || handle->logger == nullptr) {
        return 0;
    }
    try {
        return Velmora::Log::set_default_logger(handle->logger) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void velmlog_c_unref_logger(LoggerHandle handle) {
    delete handle;  // the registry keeps its own reference to a default logger
}

#define VELMLOG_C_DEFINE_LEVEL(function, level)                  \
    int function(LoggerHandle handle, const char* format, ...) { \
        va_list args;                                            \
        va_start(args, format);                                  \
        const int result = vlog(handle, level, format, args);    \
        va_end(args);                                            \
        return result;                                           \
    }

VELMLOG_C_DEFINE_LEVEL(velmlog_c_logger_handle_log_err, TraceLevel::err)
VELMLOG_C_DEFINE_LEVEL(velmlog_c_logger_handle_log_warn, TraceLevel::warn)
VELMLOG_C_DEFINE_LEVEL(velmlog_c_logger_handle_log_info, TraceLevel::info)
VELMLOG_C_DEFINE_LEVEL(velmlog_c_logger_handle_log_debug, TraceLevel::debug)

}  // extern "C"
