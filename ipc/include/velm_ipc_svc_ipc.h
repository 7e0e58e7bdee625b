/*
 * velm_ipc_svc_ipc.h - the NNG transport: a synchronous and an asynchronous reply socket that hand
 * each request to one dispatcher, and up to seven publish sockets.
 */
#ifndef VELM_IPC_SVC_IPC_H
#define VELM_IPC_SVC_IPC_H

#include <stdbool.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_export.h"
#include "velm_ipc_nng.h"
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

/* The publish sockets; the first g_num_pub_urls are in use. */
NORV_IPC_API extern nng_socket s_pub_sock[NORV_IPC_SVC_MAX_PUB_URLS];

/* Opens the publish sockets, the asynchronous socket with its workers (they serve at once) and the
 * synchronous socket. async_parallel 0 keeps the current worker count (1 by default). A failed
 * init closes what it opened. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_IpcInit(NorvIpcSvc_CommandHandler cmd_handler,
                                                  uint8_t async_parallel);
/* Serves the synchronous socket: on the calling thread until the socket is closed (the result is
 * then never OK), or on a dedicated thread. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_IpcStart(bool use_main_thread);
/* Closes everything and waits until no synchronous pass runs any more. Must not be called from a
 * command handler. */
NORV_IPC_API void NorvIpcSvc_IpcDeinit(void);
NORV_IPC_API void NorvIpcSvc_IpcPublishEvent(NorvIpc_EventId event_id, const uint8_t* data,
                                             uint32_t data_len, uint8_t pub_sock_idx);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_SVC_IPC_H */
