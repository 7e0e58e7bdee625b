/*
 * velm_ipc_svc_inproc.h - the in-process event bus: one publish socket that listener threads of the
 * same process subscribe to.
 *
 * The bus's socket goes through the same listener code as the transport's (velm_ipc_svc_ipc.h):
 * its connection cap counts the attached listeners, and if its URL is an ipc:// or tcp:// one the
 * same background checks apply to it. Hosts must not set pipe notifications on it either.
 */
#ifndef VELM_IPC_SVC_INPROC_H
#define VELM_IPC_SVC_INPROC_H

#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_export.h"
#include "velm_ipc_utils.h"
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

/* Called on the listener's thread for each event; data is valid during the call only; ctx is
 * always NULL. */
typedef void (*NorvIpc_EventHandler)(NorvIpc_EventId event_id, const uint8_t* data,
                                     uint32_t data_len, void* ctx);

/* Listens on the bus address NORV_IPC_SVC_INPROC_PUB_URL (an "inproc://NAME" unique in the
 * process). NORV_STATUS_INVALID_PARAMETER for an address NorvIpcSvc_CheckUrls refuses (no scheme,
 * too long); NORV_STATUS_ERROR without a configuration or when it cannot listen there, an empty
 * address included (logged with the address and NNG's reason). */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_InprocInit(void);
NORV_IPC_API void NorvIpcSvc_InprocDeinit(void);
NORV_IPC_API void NorvIpcSvc_InprocPublishEvent(NorvIpc_EventId event_id, const uint8_t* data,
                                                uint32_t data_len);
/* Starts a listener thread on the caller's record (zeroed before its first use). Success means the
 * thread exists, not that it has attached to the bus. A record whose thread has not been ended by
 * Destroy is refused with NORV_STATUS_ALREADY_EXISTS. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_CreateInternalEventListener(
    NorvIpc_EventHandler event_handler, NorvIpc_ThreadInfo* listener_hdl);
/* Ends the listener and joins its thread: it returns after the event in hand or within the
 * listener's receive time-out (200 ms), and the record may be freed or reused from then on. Should
 * NNG not finish closing the listener's socket, it returns about a second later and one error line
 * says that the process should be restarted. Every created listener is destroyed this way, also one
 * that ended by itself. From the listener's own handler it only asks the thread to end after that
 * event. */
NORV_IPC_API void NorvIpcSvc_DestroyInternalEventListener(NorvIpc_ThreadInfo* listener_hdl);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_SVC_INPROC_H */
