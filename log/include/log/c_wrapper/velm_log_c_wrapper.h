/*
 * velm_log_c_wrapper.h - the C logging facade (libnorv_log_c) over the Velmora::Log library.
 *
 * C code (the IPC service library) logs through an opaque handle with printf-style calls. A handle
 * owns one reference to a logger; every function accepts an empty (NULL) handle and then does
 * nothing. All functions may be called from any thread and never let an exception escape.
 */
#ifndef VELM_LOG_C_WRAPPER_H
#define VELM_LOG_C_WRAPPER_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELMLOG_C_API __attribute__((visibility("default")))
#define VELMLOG_C_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define VELMLOG_C_API
#define VELMLOG_C_PRINTF(fmt_index, first_arg)
#endif

typedef struct LoggerWrapper LoggerWrapper;
typedef LoggerWrapper* LoggerHandle;

/* A new reference to a default-type logger (console and log daemon queue) named `name`, or NULL
 * when no logger could be made. Release it with velmlog_c_unref_logger. */
VELMLOG_C_API LoggerHandle velmlog_c_create_default_type_logger(const char* name);

/* Makes the handle's logger the process default; 1 on success, 0 otherwise. */
VELMLOG_C_API int velmlog_c_set_default_logger(LoggerHandle handle);

/* Gives up the handle's reference; the handle must not be used again. */
VELMLOG_C_API void velmlog_c_unref_logger(LoggerHandle handle);

/* Format (printf conventions) and log at one level. The level is tested before formatting, one
 * trailing newline is dropped and long messages are never truncated. Result: 0 when the record was
 * passed on or filtered out by the level, -1 for an empty handle or a failed format. */
VELMLOG_C_API int velmlog_c_logger_handle_log_err(LoggerHandle handle, const char* format, ...)
    VELMLOG_C_PRINTF(2, 3);
VELMLOG_C_API int velmlog_c_logger_handle_log_warn(LoggerHandle handle, const char* format, ...)
    VELMLOG_C_PRINTF(2, 3);
VELMLOG_C_API int velmlog_c_logger_handle_log_info(LoggerHandle handle, const char* format, ...)
    VELMLOG_C_PRINTF(2, 3);
VELMLOG_C_API int velmlog_c_logger_handle_log_debug(LoggerHandle handle, const char* format, ...)
    VELMLOG_C_PRINTF(2, 3);

#ifdef __cplusplus
}
#endif

#endif /* VELM_LOG_C_WRAPPER_H */
