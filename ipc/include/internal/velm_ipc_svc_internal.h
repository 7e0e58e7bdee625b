/*
 * velm_ipc_svc_internal.h - what the library's sources share and nobody else sees: the log macros
 * over the "IPC" logger and the few internal entry points that cross source files.
 */
#ifndef VELM_IPC_SVC_INTERNAL_H
#define VELM_IPC_SVC_INTERNAL_H

#include "log/c_wrapper/velm_log_c_wrapper.h"
#include "velm_ipc_log.h"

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

/* Closes the transport's dispatch gate: requests from now on are answered
 * NORV_STATUS_UNINITIALIZED without reaching a handler. Returns once no handler runs any more, so
 * it must not be called from a handler. Init opens the gate again. */
void NorvIpcSvc_IpcQuiesce(void);

/* Atomic access to the run flag of a NorvIpc_ThreadInfo (relaxed: it carries no data). */
#define NORV_IPC_FLAG_LOAD(flag) __atomic_load_n(&(flag), __ATOMIC_RELAXED)
#define NORV_IPC_FLAG_STORE(flag, value) __atomic_store_n(&(flag), (value), __ATOMIC_RELAXED)

#endif /* VELM_IPC_SVC_INTERNAL_H */
