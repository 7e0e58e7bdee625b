// A stand-in for the logging facade (libnorv_log_c) in the IPC harnesses. Defined in the harness
// executable, these take precedence over the shared library's: the library's messages are still
// formatted with all their arguments (so a format that does not match its arguments shows up
// under the sanitizers), but nothing is printed and no log queue or settings segment is touched.
#include <cstdarg>
#include <cstdio>

#include "log/c_wrapper/velm_log_c_wrapper.h"

struct LoggerWrapper {
    int unused;
};

namespace {

LoggerWrapper gLogger{0};

__attribute__((format(printf, 2, 0))) int format_only(LoggerHandle handle, const char* format,
                                                      va_list args) {
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    return handle != nullptr && n >= 0 ? 0 : -1;
}

}  // namespace

extern "C" {

LoggerHandle velmlog_c_create_default_type_logger(const char*) {
    return &gLogger;
}
int velmlog_c_set_default_logger(LoggerHandle) {
    return 1;
}
void velmlog_c_unref_logger(LoggerHandle) {}

#define VELM_FUZZ_FORMAT_ONLY(function)                          \
    int function(LoggerHandle handle, const char* format, ...) { \
        va_list args;                                            \
        va_start(args, format);                                  \
        const int result = format_only(handle, format, args);    \
        va_end(args);                                            \
        return result;                                           \
    }

VELM_FUZZ_FORMAT_ONLY(velmlog_c_logger_handle_log_err)
VELM_FUZZ_FORMAT_ONLY(velmlog_c_logger_handle_log_warn)
VELM_FUZZ_FORMAT_ONLY(velmlog_c_logger_handle_log_info)
VELM_FUZZ_FORMAT_ONLY(velmlog_c_logger_handle_log_debug)

}  // extern "C"
