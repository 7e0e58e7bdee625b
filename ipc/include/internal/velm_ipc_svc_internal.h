/*
 * velm_ipc_svc_internal.h - what the library's sources share and nobody else sees: the log macros
 * over the "IPC" logger and the few internal entry points that cross source files.
 */
#ifndef VELM_IPC_SVC_INTERNAL_H
#define VELM_IPC_SVC_INTERNAL_H

#include "log/c_wrapper/velm_log_c_wrapper.h"
#include "velm_ipc_common_types.h"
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

/* The transport's dispatch gate. Until it is open (and once it is closed again) requests are
 * answered NORV_STATUS_UNINITIALIZED without reaching a handler. NorvIpcSvc_IpcInit opens it at
 * once; NorvIpcSvc_Start opens the transport with NorvIpcSvc_IpcOpen, which leaves it closed, and
 * admits requests after the host's start hook has run, so that none meets a command table still
 * being filled. */
norv_statusCode_t NorvIpcSvc_IpcOpen(NorvIpcSvc_CommandHandler cmd_handler, uint8_t async_parallel);
void NorvIpcSvc_IpcAdmit(void);
/* Closes the gate and returns once no handler runs any more, so it must not be called from a
 * handler. */
void NorvIpcSvc_IpcQuiesce(void);

/* Who is calling (velm_ipc_caller.c). A transport runs its dispatcher through
 * NorvIpcSvc_DispatchFrom with the pipe the request came over, so that the dispatcher and the
 * handler behind it can learn the caller's credentials on the same thread. The dispatcher asks
 * NorvIpcSvc_CallerAdmitted whether the rule of cmd, if any, lets this caller in; a refusal is
 * logged (as op, rate-limited). */
norv_statusCode_t NorvIpcSvc_DispatchFrom(nng_pipe pipe, NorvIpcSvc_CommandHandler dispatcher,
                                          NorvIpc_Command cmd, uint32_t in_buf_len,
                                          const uint8_t* in_buf, uint32_t* ret_buf_len,
                                          uint8_t** ret_buf);
bool NorvIpcSvc_CallerAdmitted(const char* op, NorvIpc_Command cmd);

/* One record (8-byte header: first byte, second byte, two zero bytes, 32-bit length; then the
 * payload) as a new NNG message, written in place; NULL when out of memory. */
nng_msg* NorvIpc_BuildRecordMsg(uint8_t first, uint8_t second, const uint8_t* payload,
                                uint32_t len);
/* The same record written over the body of an existing message (a request answered in its own
 * message); 0, or NNG's error when the body cannot grow, and then msg is unchanged. `payload`
 * must not point into msg. */
int NorvIpc_WriteRecordMsg(nng_msg* msg, uint8_t first, uint8_t second, const uint8_t* payload,
                           uint32_t len);
/* The event record as one NNG message, laid out as NorvIpc_BuildIpcEvent lays it out (a NULL
 * in_buf gives an empty payload); NULL when it cannot be made. */
nng_msg* NorvIpc_BuildEventMsg(NorvIpc_EventId event_id, const uint8_t* in_buf,
                               uint32_t in_buf_len);
/* Send one event message and take it over, whatever happens (logged on failure). */
bool NorvIpcSvc_IpcSendEvent(nng_msg* event, uint8_t pub_sock_idx);
void NorvIpcSvc_InprocSendEvent(nng_msg* event);
/* False only when the bus is open and nobody is connected to it: a publisher then need not make
 * the bus its own copy of an event, which the bus would drop. */
bool NorvIpcSvc_InprocBusConnected(void);

/* Atomic access to the run flag of a NorvIpc_ThreadInfo (relaxed: it carries no data). */
#define NORV_IPC_FLAG_LOAD(flag) __atomic_load_n(&(flag), __ATOMIC_RELAXED)
#define NORV_IPC_FLAG_STORE(flag, value) __atomic_store_n(&(flag), (value), __ATOMIC_RELAXED)

#endif /* VELM_IPC_SVC_INTERNAL_H */
