/*
 * velm_ipc_client.h - the calling side of the IPC records: a client that sends requests to a
 * service's request/reply URL, and subscriptions to its published events. Answers and events are
 * checked by the same record checks the service applies to requests.
 *
 * Threads: every function may be called from any thread; answer and event handlers run on threads
 * the library owns (one per client for answers, one per subscription for events), never on NNG's.
 */
#ifndef VELM_IPC_CLIENT_H
#define VELM_IPC_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_export.h"
#include "velm_ipc_utils.h" /* NorvIpc_StatusName, NorvIpc_UrlProblem */
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

typedef struct NorvIpcClient NorvIpcClient;
typedef struct NorvIpcClient_Subscription NorvIpcClient_Subscription;

/* Time-out of a call unless NorvIpcClient_SetTimeout says otherwise. */
#define NORV_IPC_CLIENT_DEFAULT_TIMEOUT_MS 5000

/* Dials url (ipc://, tcp://, inproc://) and returns at once; the connection comes up in the
 * background and is re-established after the service restarts. While the client has never been
 * connected and its last dial was refused, a call fails at once with NORV_STATUS_IPC_ECONNREFUSED
 * instead of waiting out its time-out. ipc:// and inproc:// addresses are tried once within Open
 * (a local connect ends at once either way); Open waits at most 25 ms for an ipc:// peer's
 * greeting, so a peer that accepts and never greets cannot hold it: the dial then goes on in the
 * background, and a synchronous call waits for its outcome within the call's time-out. For
 * tcp:// the first outcome is known a moment after Open, and a call made before that waits for
 * the connection within its time-out. NNG 1.5 can
 * stop re-establishing a connection for good (when the service shuts it down just as it is made,
 * as a Stop does); the library then dials anew, about three seconds later, and logs a warning.
 * A request is never sent twice once the service may have read it: a connection lost with a
 * request in flight fails that call. Only a request the service answers "not delivered" (the
 * library's own services do, for a request a listener that had stopped serving took unread) is
 * sent again, within the call's time-out. A lost connection is dialled again within 100 ms, and
 * then less often, up to once a second, while the service stays away.
 * NORV_STATUS_NULL_POINTER without url or client; NORV_STATUS_INVALID_PARAMETER, with one error
 * line, for a URL NorvIpc_UrlProblem finds fault with (no scheme, too long); a URL NNG refuses
 * gives its mapped status. */
NORV_IPC_API norv_statusCode_t NorvIpcClient_Open(const char* url, NorvIpcClient** client);

/* Waits for calls in flight to end (they fail with NORV_STATUS_IPC_ECLOSED; an answer handler
 * still runs for each of them), then frees the client. NULL is ignored. Called from an answer
 * handler of this client, it returns at once and the client goes once its handlers are done.
 * Closing the socket takes at most about a second: NNG 1.5 can leave a close unfinished for good
 * (an answer arriving as the connection closes); it is then left to NNG, and one error line says
 * that the process should be restarted. The same holds for NorvIpcClient_Unsubscribe. */
NORV_IPC_API void NorvIpcClient_Close(NorvIpcClient* client);

/* Time-out of each later call, from its start to its answer; default 5000. A negative value waits
 * without limit. */
NORV_IPC_API void NorvIpcClient_SetTimeout(NorvIpcClient* client, int32_t timeout_ms);

/* One request. NORV_STATUS_OK when an answer arrived, whatever status it carries: that status is in
 * *answer_status and the payload in *answer (malloc'd, NULL when empty; free it with
 * NorvIpcClient_FreeAnswer). NORV_STATUS_TIMEOUT when no answer came in time;
 * NORV_STATUS_IPC_EPROTO for an answer that is not a record of this command with a consistent
 * length (or one with more than 1 MiB of payload); other NNG failures mapped as
 * NorvIpc_MapNngErrors does. NORV_STATUS_INVALID_PARAMETER for a payload above 1 MiB or a NULL
 * data with a non-zero length, NORV_STATUS_NULL_POINTER without client or out-pointers.
 * On any failure *answer is NULL and *answer_len 0.
 * Thread-safe: many threads may call at once on one client, each on its own context. Never resent,
 * but for an answer "not delivered" (see NorvIpcClient_Open).
 */
NORV_IPC_API norv_statusCode_t NorvIpcClient_Call(NorvIpcClient* client, NorvIpc_Command cmd,
                                                  const uint8_t* data, uint32_t data_len,
                                                  uint8_t* answer_status, uint8_t** answer,
                                                  uint32_t* answer_len);
NORV_IPC_API void NorvIpcClient_FreeAnswer(uint8_t* answer);

/* The same without blocking: done runs once, on a thread the library owns (never NNG's), with the
 * same status and answer as Call would give; the answer is the callback's to free. When this
 * returns anything but NORV_STATUS_OK, done never runs. */
typedef void (*NorvIpcClient_AnswerHandler)(norv_statusCode_t status, uint8_t answer_status,
                                            uint8_t* answer, uint32_t answer_len, void* arg);
NORV_IPC_API norv_statusCode_t NorvIpcClient_CallAsync(NorvIpcClient* client, NorvIpc_Command cmd,
                                                       const uint8_t* data, uint32_t data_len,
                                                       NorvIpcClient_AnswerHandler done, void* arg);

/* Largest event payload a subscription accepts unless NorvIpcClient_SetEventLimit says otherwise:
 * that of a request or an answer (1 MiB). */
#define NORV_IPC_CLIENT_DEFAULT_EVENT_LIMIT NORV_IPC_MAX_MSG_BUF_LEN

/* Largest event payload accepted by the subscriptions made after this call (in the whole process;
 * those made before keep theirs). NNG refuses a longer event from its frame's length, before any
 * memory is taken for it: the connection is dropped and dialled anew, and the event is lost, so a
 * publisher of longer events needs its subscribers to raise this. 0 sets the default again. */
NORV_IPC_API void NorvIpcClient_SetEventLimit(uint32_t max_payload_len);

/* Events from a publish URL (or the bus address): handler runs on a thread the library owns, for
 * each event whose id is in ids (n_ids == 0: every event), with the record already checked (records
 * that fail the check are dropped); the data is valid during the call. Reconnects by itself (as
 * NorvIpcClient_Open says); its URL is checked as Open checks it, and an id outside 0..255 (the
 * record's one byte) is refused with NORV_STATUS_INVALID_PARAMETER.
 * Handler calls of one subscription never overlap. */
typedef void (*NorvIpcClient_EventHandler)(NorvIpc_EventId event_id, const uint8_t* data,
                                           uint32_t data_len, void* arg);
NORV_IPC_API norv_statusCode_t NorvIpcClient_Subscribe(const char* url, const NorvIpc_EventId* ids,
                                                       size_t n_ids,
                                                       NorvIpcClient_EventHandler handler,
                                                       void* arg,
                                                       NorvIpcClient_Subscription** subscription);
/* Returns once no handler call is running or will start, then frees the subscription. NULL is
 * ignored. Called from the subscription's own handler, it returns at once; no later handler call
 * starts, and the subscription goes when that call returns. */
NORV_IPC_API void NorvIpcClient_Unsubscribe(NorvIpcClient_Subscription* subscription);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_CLIENT_H */
