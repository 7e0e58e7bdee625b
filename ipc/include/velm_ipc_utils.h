/*
 * velm_ipc_utils.h - helpers of the IPC library: detached worker threads with a run flag, the
 * record builders, printable work-item states and status names, the NNG error mapping, the URL
 * check and the URL configuration call.
 */
#ifndef VELM_IPC_UTILS_H
#define VELM_IPC_UTILS_H

#include <stdbool.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_export.h"
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

/* A detached thread and its cooperative stop flag. The caller owns the record, which must outlive
 * the thread. is_running is written by one thread and read by another: the library only touches it
 * with atomic operations (relaxed; it carries no data), and so must anybody else. */
typedef struct NorvIpc_ThreadInfo_t {
    void* thread_hdl; /* the system handle, for information: the thread is detached */
    void* start_arg;  /* what the body reads from the record */
    bool is_running;  /* set by NorvIpc_CreateThread, cleared by NorvIpc_CancelThread */
} NorvIpc_ThreadInfo;

/* A thread body; it receives the NorvIpc_ThreadInfo*. Its result is ignored. */
typedef void* (*NorvIpc_ThreadFunc)(void* thread_info);

/* Sets the run flag, then starts func(thread_info) on a new detached thread. */
NORV_IPC_API norv_statusCode_t NorvIpc_CreateThread(NorvIpc_ThreadFunc func,
                                                    NorvIpc_ThreadInfo* thread_info);
/* Clears the run flag; the body ends when it next looks at it. Neither interrupts nor waits. */
NORV_IPC_API void NorvIpc_CancelThread(NorvIpc_ThreadInfo* thread_info);

/* A new record of 8 + in_buf_len bytes from nng_alloc, owned by the caller (nng_free it with that
 * size, or pass it to nng_send with NNG_FLAG_ALLOC); NULL on failure. Payloads above 1 MiB are
 * refused. */
NORV_IPC_API NorvIpc_IpcMessage* NorvIpc_BuildIpcMessage(const NorvIpc_Command cmd,
                                                         const norv_statusCode_t status,
                                                         const uint8_t* in_buf,
                                                         const uint32_t in_buf_len);
/* The same for an event; a NULL in_buf makes an event without payload whatever in_buf_len says. */
NORV_IPC_API NorvIpc_IpcEvent* NorvIpc_BuildIpcEvent(NorvIpc_EventId event_id,
                                                     const uint8_t* in_buf, uint32_t in_buf_len);

/* "DEINIT", "INIT", "SEND", "RECV", "WAIT_RESULT", or "UNKNOWN". Never released. */
NORV_IPC_API const char* NorvIpc_GetStateStr(NorvIpc_InternalState state);

/* NNG result to status: 0..31 give 100 + the value, NNG_EINTERNAL gives 132, anything else
 * NORV_STATUS_ERROR. */
NORV_IPC_API norv_statusCode_t NorvIpc_MapNngErrors(int ret);

/* The enumerator's name of a status ("NORV_STATUS_TIMEOUT" for 5), "NORV_STATUS_UNKNOWN" for a
 * value velm_status.h does not name. Static text, never NULL. */
NORV_IPC_API const char* NorvIpc_StatusName(norv_statusCode_t status);

/* The addresses the library dials and listens on start with "ipc://", "tcp://" (or "tcp4://" and
 * "tcp6://", which fix the address family) or "inproc://", and have at most
 * NORV_IPC_SVC_URL_SIZE - 1 characters (they are kept in NorvIpcSvc_Urls' fields).
 * NorvIpc_UrlProblem returns NULL for such a URL, else why not, as static text that names the
 * schemes (for a tool's own message). NorvIpc_CheckUrl says the same as NORV_STATUS_OK or
 * NORV_STATUS_INVALID_PARAMETER, the latter with one error line "<op>: refusing URL ..." naming
 * the URL. */
NORV_IPC_API const char* NorvIpc_UrlProblem(const char* url);
NORV_IPC_API norv_statusCode_t NorvIpc_CheckUrl(const char* op, const char* url);

/* NorvIpc_CheckUrl on every URL of the configuration that the service's stage uses: the bus
 * address (bus) or the transport's, i.e. the asynchronous and synchronous URLs and the first
 * num_pub_urls publish URLs (7 at most). A missing configuration, a bad count and empty URLs pass:
 * the stages report those themselves. NORV_STATUS_OK or NORV_STATUS_INVALID_PARAMETER. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_CheckUrls(const char* op, bool bus);

/* Keeps the pointer (not a copy) and the publish URL count; validated when the service starts. */
NORV_IPC_API void NorvIpcSvc_ConfigUrls(NorvIpcSvc_Urls* url_in, uint8_t num_pub_urls);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_UTILS_H */
