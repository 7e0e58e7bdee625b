// The facade's seven functions, forwarding to the behaviour in use (see
// velm_test/log_facade_stub.hpp). The behaviour is read once per call, atomically, so a test may
// install one while library threads log.
#include "velm_test/log_facade_stub.hpp"

#include <atomic>
#include <cstdio>

namespace velm_test {
namespace {

LoggerWrapper gLogger{0};

const LogFacadeBehaviour kDefault{log_facade_default_create, log_facade_default_set_default,
                                  log_facade_default_unref, log_facade_default_log};
std::atomic<const LogFacadeBehaviour*> gBehaviour{&kDefault};

const LogFacadeBehaviour& behaviour() {
    return *gBehaviour.load(std::memory_order_acquire);
}

}  // namespace

void use_log_facade(const LogFacadeBehaviour* b) {
    gBehaviour.store(b != nullptr ? b : &kDefault, std::memory_order_release);
}

LoggerHandle log_facade_default_create(const char*) {
    return &gLogger;
}

int log_facade_default_set_default(LoggerHandle) {
    return 1;
}

void log_facade_default_unref(LoggerHandle) {}

__attribute__((format(printf, 3, 0))) int log_facade_default_log(LoggerHandle handle, LogLevel,
                                                                 const char* format, va_list args) {
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    return handle != nullptr && n >= 0 ? 0 : -1;
}

}  // namespace velm_test

using velm_test::LogLevel;

extern "C" {

LoggerHandle velmlog_c_create_default_type_logger(const char* name) {
    return velm_test::behaviour().create(name);
}

int velmlog_c_set_default_logger(LoggerHandle handle) {
    return velm_test::behaviour().set_default(handle);
}

void velmlog_c_unref_logger(LoggerHandle handle) {
    velm_test::behaviour().unref(handle);
}

#define VELM_TEST_FACADE_LEVEL(function, level)                                     \
    int function(LoggerHandle handle, const char* format, ...) {                    \
        va_list args;                                                               \
        va_start(args, format);                                                     \
        const int result = velm_test::behaviour().log(handle, level, format, args); \
        va_end(args);                                                               \
        return result;                                                              \
    }

VELM_TEST_FACADE_LEVEL(velmlog_c_logger_handle_log_err, LogLevel::err)
VELM_TEST_FACADE_LEVEL(velmlog_c_logger_handle_log_warn, LogLevel::warn)
VELM_TEST_FACADE_LEVEL(velmlog_c_logger_handle_log_info, LogLevel::info)
VELM_TEST_FACADE_LEVEL(velmlog_c_logger_handle_log_debug, LogLevel::debug)

}  // extern "C"
