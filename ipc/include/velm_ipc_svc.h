/*
 * velm_ipc_svc.h - the service core a host uses: feature hooks, the command table, start, publish
 * and stop. Including it gives the whole public API of libnorv_ipc_svc_shared.
 *
 * Host order: NorvIpcSvc_ConfigUrls, NorvIpcSvc_RegisterFeature, NorvIpcSvc_Start (the start hook
 * registers the command handlers), NorvIpcSvc_PublishEvent as needed, NorvIpcSvc_Stop.
 *
 * Between Start and Stop the library may run a thread of its own that watches its listeners and
 * re-creates one that NNG 1.5 has left unable to serve; what it reads and what it may do to the
 * library's own sockets and socket files is told in velm_ipc_svc_ipc.h.
 */
#ifndef VELM_IPC_SVC_H
#define VELM_IPC_SVC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_export.h"
#include "velm_ipc_log.h"
#include "velm_ipc_mutex.h"
#include "velm_ipc_os_specific.h"
#include "velm_ipc_svc_inproc.h"
#include "velm_ipc_svc_ipc.h"
#include "velm_ipc_time.h"
#include "velm_ipc_utils.h"
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

#define NORV_IPC_SVC_CMD_TBL_SIZE 200

typedef struct NorvIpcSvc_CommandLookupTableItem_t {
    NorvIpc_Command cmd;
    NorvIpcSvc_CommandHandler handler;
} NorvIpcSvc_CommandLookupTableItem;

typedef norv_statusCode_t (*NorvIpcSvc_StartFeatureHandler)(void);
typedef void (*NorvIpcSvc_StopFeatureHandler)(void);

/* The command table: items 0..s_total_cmd_handler-1 in registration order, the rest zero. Both are
 * guarded by s_cmd_tbl_mutex, a recursive mutex that exists from NorvIpcSvc_Start to
 * NorvIpcSvc_Stop; handlers are called without it. */
NORV_IPC_API extern NorvIpcSvc_CommandLookupTableItem s_cmd_lookup_tbl[NORV_IPC_SVC_CMD_TBL_SIZE];
NORV_IPC_API extern uint8_t s_total_cmd_handler;
NORV_IPC_API extern NorvIpc_Mutex s_cmd_tbl_mutex;

NORV_IPC_API norv_statusCode_t NorvIpcSvc_RegisterCommandHandler(NorvIpc_Command cmd,
                                                                 NorvIpcSvc_CommandHandler handler);
NORV_IPC_API void NorvIpcSvc_DeregisterAllCommandHandler(void);
NORV_IPC_API NorvIpcSvc_CommandHandler NorvIpcSvc_FindCommandHandler(NorvIpc_Command cmd);
/* The dispatcher the transports call: looks the command up and runs its handler. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_MessageHandler(NorvIpc_Command cmd, uint32_t in_buf_len,
                                                         const uint8_t* in_buf,
                                                         uint32_t* ret_buf_len, uint8_t** ret_buf);

/* Who sent the request a handler is serving, as the kernel reported it when the connection was
 * made (never anything the peer sends). */
typedef struct {
    int64_t uid; /* -1 when the transport carries no credentials (tcp://, inproc://) */
    int64_t gid; /* the caller's primary group, or -1 */
    int64_t pid; /* -1 when unknown */
} NorvIpc_Caller;

/* Inside a command handler: the credentials of the request it is serving (kernel-reported, at
 * connect time; all -1 when the transport has none or the connection is already gone).
 * NORV_STATUS_NOT_FOUND outside a handler, NORV_STATUS_INVALID_PARAMETER for a NULL caller. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_GetCaller(NorvIpc_Caller* caller);

/* From now on cmd runs only for callers whose uid is in uids or whose primary gid is in gids
 * (either list may be empty; both empty: nobody). Called again, it replaces the rule;
 * NorvIpcSvc_OpenCommand(cmd) removes it. Requests refused by a rule get a header-only answer
 * with NORV_STATUS_PERMISSION_DENIED; the handler does not run. A caller without credentials
 * (tcp://) never passes a rule, nor does a direct call of NorvIpcSvc_MessageHandler from outside
 * a transport. Rules may be set at any time, before NorvIpcSvc_Start too, from any thread; they
 * outlive NorvIpcSvc_Stop. Each request is checked against the rule in force when it is
 * dispatched. Refusals are logged as a warning at most once a minute per command and uid. The
 * check is made by NorvIpcSvc_MessageHandler, the dispatcher NorvIpcSvc_Start gives the
 * transport. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_RestrictCommand(NorvIpc_Command cmd, const uint32_t* uids,
                                                          size_t n_uids, const uint32_t* gids,
                                                          size_t n_gids);
NORV_IPC_API norv_statusCode_t NorvIpcSvc_OpenCommand(NorvIpc_Command cmd);

NORV_IPC_API norv_statusCode_t NorvIpcSvc_RegisterFeature(NorvIpcSvc_StartFeatureHandler start_svc,
                                                          NorvIpcSvc_StopFeatureHandler stop_svc);
NORV_IPC_API void NorvIpcSvc_DeregisterFeature(void);
NORV_IPC_API norv_statusCode_t NorvIpcSvc_StartFeature(void);
NORV_IPC_API void NorvIpcSvc_StopFeature(void);

/* Brings the service up. With use_main_thread it serves the synchronous socket on the calling
 * thread and returns (with a failure status) only once another thread has called NorvIpcSvc_Stop.
 * The sockets listen before the start hook runs; a request that arrives before the hook has
 * returned is answered NORV_STATUS_UNINITIALIZED without reaching a handler.
 * Whatever it returns, NorvIpcSvc_Stop is the way back; a second Start before it is refused with
 * NORV_STATUS_ALREADY_INITIALIZED and changes nothing.
 * It needs NorvIpcSvc_ConfigUrls first, with every URL it reads set (velm_ipc_common_types.h). A
 * failed Start logs why, a failure to listen with the URL and NNG's reason, and returns:
 *   NORV_STATUS_INVALID_PARAMETER  the publish URL count is 0 or above 7, or a URL it reads has
 *                                  no scheme (ipc://, tcp://, inproc://) or no terminating NUL
 *                                  within its field (logged with the URL);
 *   NORV_STATUS_ERROR              any other fault of the configuration or the sockets: none
 *                                  given, an empty URL (bus, asynchronous, synchronous or one of
 *                                  the counted publish URLs), an address that cannot be listened
 *                                  on, a resource NNG could not make;
 *   the status of creating the table's mutex, if that fails.
 * The transport reports every failure after its publish stage as NORV_STATUS_ERROR, so the line of
 * the failing stage may show a finer status first ("Failed to initialize async service - 2" for an
 * empty asynchronous URL) than the one Start returns and logs last. A failing start hook does not
 * fail Start (its commands are then answered NORV_STATUS_ERROR). */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_Start(bool use_main_thread, uint8_t async_parallel);
/* Takes everything down (copes with any partial start); returns the table mutex's destroy status.
 * In order: requests from then on are answered NORV_STATUS_UNINITIALIZED without reaching a
 * handler, handlers in progress finish, the stop hook runs, the sockets close. A close that NNG
 * does not finish is left to it after about a second (and a main-thread Start returns all the
 * same); Stop then returns NORV_STATUS_TIMEOUT with one error line saying that the process should
 * be restarted. Must not be called from a command handler. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_Stop(void);
/* Publishes on publish socket pub_sock_idx and on the in-process bus. */
NORV_IPC_API void NorvIpcSvc_PublishEvent(NorvIpc_EventId event_id, const uint8_t* data,
                                          uint32_t data_len, uint8_t pub_sock_idx);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_SVC_H */
