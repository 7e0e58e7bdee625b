/*
 * velm_ipc_utils.h - helpers of the IPC library: detached worker threads with a run flag, the
 * record builders, printable work-item states, the NNG error mapping and the URL configuration
 * call.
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

/* Keeps the pointer (not a copy) and the publish URL count; validated when the service starts. */
NORV_IPC_API void NorvIpcSvc_ConfigUrls(NorvIpcSvc_Urls* url_in, uint8_t num_pub_urls);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_UTILS_H */
