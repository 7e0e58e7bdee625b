/*
 * velm_ipc_logging.h - the library's log lines, all over the "IPC" logger (velm_ipc_log.h); every
 * source that logs includes this and nothing more for it.
 */
#ifndef VELM_IPC_LOGGING_H
#define VELM_IPC_LOGGING_H

#include "log/c_wrapper/velm_log_c_wrapper.h"
#include "velm_ipc_log.h"
#include "velm_ipc_nng.h"

/* Every message of the library goes through these; the facade drops a record below the logger's
 * level before formatting it, so debug messages on the request path cost one level test. */
#define NORV_IPC_LOG_ERR(...) \
    ((void)velmlog_c_logger_handle_log_err(NorvIpc_GetLogger(), __VA_ARGS__))
#define NORV_IPC_LOG_WARN(...) \
    ((void)velmlog_c_logger_handle_log_warn(NorvIpc_GetLogger(), __VA_ARGS__))
#define NORV_IPC_LOG_INFO(...) \
    ((void)velmlog_c_logger_handle_log_info(NorvIpc_GetLogger(), __VA_ARGS__))
#define NORV_IPC_LOG_DEBUG(...) \
    ((void)velmlog_c_logger_handle_log_debug(NorvIpc_GetLogger(), __VA_ARGS__))

/* A failure to listen on or dial an address also says which address, and NNG's reason in words,
 * in a line of its own after the operation's usual one (whose text stays as it is).
 * action: "listen on" or "dial"; url may be NULL (no configuration). */
#define NORV_IPC_LOG_URL_ERR(op, action, url, rv)                                    \
    NORV_IPC_LOG_ERR("%s: cannot %s \"%s\": %s", (op), (action), (url) ? (url) : "", \
                     nng_strerror(rv))

#endif /* VELM_IPC_LOGGING_H */
