/*
 * velm_ipc_client.c - the client API (velm_ipc_client.h): requests on a req0 socket, one context
 * per call in flight, answers checked by the shared record check; subscriptions on sub0 sockets.
 *
 * Locking: a client's `lock` guards its call count, its `drained` flag, its pools of idle call
 * slots and its queue of finished asynchronous calls; it is also held while a context is opened
 * (never while an operation runs) and while Close sets the closing bit, and Close never holds it
 * across nng_close. Operations start without it, fenced against Close by the `gate` word (see
 * StartOp). The connection flags are atomics written from NNG's pipe callback. A subscription's
 * `lock` guards the receive in progress against Unsubscribe, never held while the receive waits;
 * its thread alone touches the socket's messages, and the stop flags are atomics.
 *
 * Threads: a synchronous call runs on its caller's thread. An asynchronous call advances on NNG's
 * completion callbacks and is handed, finished, to the client's answer thread (started on the
 * first asynchronous call), which runs the caller's handler. Each subscription has its own thread,
 * blocked in a receive on its socket. Sockets dial through the guard
 * (internal/velm_ipc_nng15_defences.h), which dials anew for a dialer that NNG 1.5 has stopped.
 * Open's dial of an ipc:// address runs on a thread of its own (see DialLocalWithin), which Close
 * joins; `lock` guards its outcome.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_nng15_defences.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_records.h"
#include "internal/velm_ipc_utils_internal.h"

#include <nng/protocol/reqrep0/req.h>
#include "velm_ipc_client.h"
#include "velm_ipc_utils.h"

/* NNG refuses larger messages by dropping the connection. Above the largest record a service
 * builds, so that a record merely claiming too much is still received and told apart by the check
 * (NORV_STATUS_IPC_EPROTO). */
#define NORV_IPC_CLIENT_RECV_LIMIT (2u * (NORV_IPC_HEADER_SIZE + NORV_IPC_MAX_MSG_BUF_LEN))

/* How long Open waits for the first outcome of an ipc:// dial. A local connect is refused or
 * greeted within a millisecond; NNG's own wait for a greeting that never comes is ten seconds,
 * which no caller's time-out should have to sit through. */
#define NORV_IPC_CLIENT_OPEN_DIAL_MS 25

/* Largest event payload of the subscriptions made from now on (NorvIpcClient_SetEventLimit). */
static uint32_t s_event_limit = NORV_IPC_CLIENT_DEFAULT_EVENT_LIMIT; /* atomic */

/* The first redial after a connection is lost comes within NORV_IPC_CLIENT_REDIAL_MS; each that
 * fails doubles the wait, up to NNG's default of a second. */
#define NORV_IPC_CLIENT_REDIAL_MS 100
#define NORV_IPC_CLIENT_REDIAL_MAX_MS 1000

/* One context and its aio. Idle synchronous slots are pooled and reused; an asynchronous slot
 * lives for one call and carries the call's state through the callbacks. */
typedef struct CallSlot {
    nng_ctx ctx;
    nng_aio* aio;
    struct CallSlot* next; /* in the pool or the answer queue */
    /* asynchronous calls only */
    NorvIpcClient* client;
    NorvIpc_Command cmd;
    NorvIpcClient_AnswerHandler done;
    void* arg;
    int64_t deadline_ms; /* -1: no limit */
    bool receiving;      /* the request went out; the aio now waits for the answer */
    nng_msg* resend;     /* a copy of the request, sent again if it was not delivered; or NULL */
    uint8_t header[NORV_IPC_HEADER_SIZE]; /* the request's */
    int result;                           /* NNG result of the exchange */
    nng_msg* answer;
} CallSlot;

/* The closing bit of a client's `gate`; the bits below it count operations being started. */
#define NORV_IPC_CLIENT_CLOSING 0x80000000u

struct NorvIpcClient {
    nng_socket sock;
    int32_t timeout_ms; /* atomic */
    int ever_connected; /* atomic: a pipe was added once */
    int refused;        /* atomic: the last dial before any connection was refused */
    NorvIpc_Lock lock;
    NorvIpc_Cond idle;    /* in_flight reached 0 */
    NorvIpc_Cond work;    /* the answer queue grew, or the answer thread is to end */
    unsigned in_flight;   /* calls between their start and their end (handler returned) */
    unsigned gate;        /* atomic: NORV_IPC_CLIENT_CLOSING, plus the operations being started */
    bool drained;         /* the last start Close waited for has ended (see StartOp) */
    CallSlot* pool;       /* idle synchronous slots */
    CallSlot* async_pool; /* idle asynchronous slots */
    CallSlot* queue_head;
    CallSlot* queue_tail;
    bool worker_started;
    bool worker_stop;
    bool worker_tears_down; /* Close came from a handler: the answer thread frees the client */
    NorvIpc_Thread worker;
    /* Open's dial of an ipc:// address (DialLocalWithin) */
    char* dial_url;
    NorvIpc_Cond dialled; /* its outcome is known, or the client closes */
    bool dial_started;    /* its thread runs or has ended unjoined */
    bool dialling;        /* its outcome is not known yet */
    bool dial_unheard;    /* Open returned before it: the thread logs a failure itself */
    int dial_rv;
    NorvIpc_Thread dialer;
};

/* The thread receives on an aio of its own for each event, as nng_recvmsg does, but never through
 * a blocking nng_recvmsg: NNG 1.5 does not abort a receive that starts while another thread closes
 * the socket, and that close then waits for it for ever. Unsubscribe ends the receive in progress
 * instead, and no receive starts after it (`lock`), so the thread ends before the socket is
 * closed. A fresh aio per event costs less than it saves: a flood of events finds the loop a
 * little later back at its receive, more of them already queued, and the thread asleep less often
 * per event. */
struct NorvIpcClient_Subscription {
    nng_socket sock;
    NorvIpc_Lock lock;  /* guards `receiving` and the start of a receive against `stop` */
    nng_aio* receiving; /* the receive in progress, if any */
    NorvIpcClient_EventHandler handler;
    void* arg;
    int stop;      /* atomic: no handler call or receive may start */
    int self_free; /* atomic: Unsubscribe came from the handler; the thread frees the record */
    NorvIpc_Thread thread;
};

/* Closes a client's or a subscription's socket within the bounded close's time. NNG 1.5.2 can hang
 * a close for good when a message arrives on a connection as it closes
 * (internal/velm_ipc_nng15_defences.h); the caller then goes on, and learns from one error line
 * that the process should be restarted. */
static void CloseBounded(nng_socket sock, const char* op) {
    if (NorvIpc_CloseSocket(sock) == NNG_ETIMEDOUT) {
        (void)NorvIpc_ReportCloseStuck(op);
    }
}

/* What the current thread runs for, so that Close and Unsubscribe know a call from a handler. */
static _Thread_local NorvIpcClient* t_answer_client;
static _Thread_local NorvIpcClient_Subscription* t_subscription;

/* NNG result of a finished exchange as the status a call reports. */
static norv_statusCode_t StatusOfNng(int rv) {
    return rv == NNG_ETIMEDOUT ? NORV_STATUS_TIMEOUT : NorvIpc_MapNngErrors(rv);
}

static bool ConnectionRefused(NorvIpcClient* client) {
    return !NORV_IPC_ATOMIC_LOAD(&client->ever_connected) && NORV_IPC_ATOMIC_LOAD(&client->refused);
}

/* The status of a failed exchange: while the client closes, every failure is the close's (NNG may
 * first report the connections it takes down). */
static bool IsClosing(NorvIpcClient* client) {
    return (NORV_IPC_ATOMIC_LOAD(&client->gate) & NORV_IPC_CLIENT_CLOSING) != 0;
}

static norv_statusCode_t FailureStatus(NorvIpcClient* client, int rv) {
    return IsClosing(client) ? NORV_STATUS_IPC_ECLOSED : StatusOfNng(rv);
}

/* Time left until the deadline, as an aio time-out (never negative: 0 fails a wait at once). */
static nng_duration Remaining(int64_t deadline_ms) {
    if (deadline_ms < 0) {
        return NNG_DURATION_INFINITE;
    }
    const int64_t left = deadline_ms - NorvIpc_NowMs();
    return left > 0 ? (nng_duration)left : NNG_DURATION_ZERO;
}

static int64_t Deadline(const NorvIpcClient* client) {
    const int32_t timeout = NORV_IPC_ATOMIC_LOAD(&client->timeout_ms);
    return timeout < 0 ? -1 : NorvIpc_NowMs() + timeout;
}

/* Checks a received answer and hands out its status and a copy of its payload; takes `msg`. */
static norv_statusCode_t TakeAnswer(nng_msg* msg, NorvIpc_Command cmd, uint8_t* answer_status,
                                    uint8_t** answer, uint32_t* answer_len) {
    NorvIpc_Record decoded;
    norv_statusCode_t status = NORV_STATUS_IPC_EPROTO;
    const NorvIpc_RecordCheck check =
        NorvIpc_DecodeIpcAnswer(nng_msg_body(msg), nng_msg_len(msg), cmd, &decoded);
    if (check != NORV_IPC_RECORD_OK) {
        NORV_IPC_LOG_WARN("%s: malformed answer to command %d (%zu bytes, check %d)",
                          "NorvIpcClient_Call", (int)cmd, nng_msg_len(msg), (int)check);
    } else if (decoded.buf_len != 0 && (*answer = malloc(decoded.buf_len)) == NULL) {
        status = NORV_STATUS_NO_MEMORY;
    } else {
        if (decoded.buf_len != 0) {
            memcpy(*answer, decoded.payload, decoded.buf_len);
        }
        *answer_len = decoded.buf_len;
        *answer_status = decoded.status;
        status = NORV_STATUS_OK;
    }
    nng_msg_free(msg);
    return status;
}

/* True when `answer` says that the request with this header never reached the service (the
 * listener that took it had stopped serving, internal/velm_ipc_records.h): the answer is freed and
 * its connection, which the service has given up, closed, so that the request goes again on a
 * connection that serves. */
static bool NotDelivered(nng_msg* answer, const uint8_t header[NORV_IPC_HEADER_SIZE]) {
    if (!NorvIpc_IsNotDelivered(nng_msg_body(answer), nng_msg_len(answer), header)) {
        return false;
    }
    (void)nng_pipe_close(nng_msg_get_pipe(answer));
    nng_msg_free(answer);
    return true;
}

/* The client's request for cmd; its header is copied to header. */
static nng_msg* BuildRequest(NorvIpc_Command cmd, const uint8_t* data, uint32_t data_len,
                             uint8_t header[NORV_IPC_HEADER_SIZE]) {
    nng_msg* request =
        NorvIpc_BuildRecordMsg((uint8_t)cmd, NORV_IPC_REQUEST_RESENDABLE, data, data_len);
    if (request != NULL) {
        memcpy(header, nng_msg_body(request), NORV_IPC_HEADER_SIZE);
    }
    return request;
}

/* Ends one call's share of the client, returning its synchronous slot (if any) to the pool; the
 * last one out wakes Close (or the answer thread). */
static void CallEnded(NorvIpcClient* client, CallSlot* sync_slot) {
    NorvIpc_LockTake(&client->lock);
    if (sync_slot != NULL) {
        sync_slot->next = client->pool;
        client->pool = sync_slot;
    }
    if (--client->in_flight == 0) {
        NorvIpc_CondBroadcast(&client->idle);
        NorvIpc_CondSignal(&client->work);
    }
    NorvIpc_LockGive(&client->lock);
}

static void OnPipeAdded(nng_pipe pipe, nng_pipe_ev ev, void* arg) {
    (void)pipe;
    (void)ev;
    NORV_IPC_ATOMIC_STORE(&((NorvIpcClient*)arg)->ever_connected, 1);
}

static void AsyncStep(void* arg);

/* Errors of a dial that no later attempt would mend. */
static bool DialHopeless(int rv) {
    return rv == NNG_EADDRINVAL || rv == NNG_ENOTSUP || rv == NNG_EINVAL;
}

/* A local address is tried once at once, so that a refusal is known before the first call; then
 * the dialer goes on in the background, redialling until the service is there. */
static int DialLocal(NorvIpcClient* c, const char* url) {
    int rv = NorvIpc_GuardDial(c->sock, url, 0);
    if (rv == NNG_ECONNREFUSED || rv == NNG_ENOENT) {
        NORV_IPC_ATOMIC_STORE(&c->refused, 1);
    }
    if (rv != 0 && !DialHopeless(rv) && !IsClosing(c)) {
        rv = NorvIpc_GuardDial(c->sock, url, NNG_FLAG_NONBLOCK);
    }
    return rv;
}

static void* DialThread(void* arg) {
    NorvIpcClient* c = arg;
    const int rv = DialLocal(c, c->dial_url);
    NorvIpc_LockTake(&c->lock);
    c->dial_rv = rv;
    c->dialling = false;
    const bool unheard = c->dial_unheard;
    NorvIpc_CondBroadcast(&c->dialled);
    NorvIpc_LockGive(&c->lock);
    if (unheard && rv != 0 && rv != NNG_ECLOSED) { /* else Open reports it */
        NORV_IPC_LOG_ERR("%s: cannot dial %s: %s", "NorvIpcClient_Open", c->dial_url,
                         nng_strerror(rv));
    }
    return NULL;
}

/* An ipc:// dial: a unix connect ends at once, but NNG 1.5 then waits up to ten seconds for the
 * service's greeting before the dial returns, and a peer that accepts and never greets would hold
 * Open that long. So the dial runs on a thread of its own and Open waits for it only wait_ms: 0
 * and the dial going on in the background when it has not ended by then (a call waits for its
 * outcome within the call's time-out; Close ends it by closing the socket), else its result. */
static int DialLocalWithin(NorvIpcClient* c, const char* url, int wait_ms) {
    if ((c->dial_url = strdup(url)) == NULL) {
        return NNG_ENOMEM;
    }
    c->dialling = true;
    if (NorvIpc_ThreadStart(&c->dialer, DialThread, c) != 0) {
        /* without the thread, never a wait NNG bounds alone: the refusal is then not told early */
        c->dialling = false;
        return NorvIpc_GuardDial(c->sock, url, NNG_FLAG_NONBLOCK);
    }
    const int64_t deadline = NorvIpc_NowMs() + wait_ms;
    NorvIpc_LockTake(&c->lock);
    c->dial_started = true;
    int64_t left = wait_ms;
    while (c->dialling && left > 0) {
        NorvIpc_CondWaitMs(&c->dialled, &c->lock, (int)left);
        left = deadline - NorvIpc_NowMs();
    }
    const bool done = !c->dialling;
    const int rv = c->dial_rv;
    c->dial_unheard = !done;
    NorvIpc_LockGive(&c->lock);
    if (!done) {
        return 0;
    }
    NorvIpc_ThreadJoin(&c->dialer);
    c->dial_started = false;
    return rv;
}

/* After the socket is closed, which ends a dial still waiting: no dial thread is left, nor a
 * dialer it may have left watched after Close stopped the watch. */
static void EndLocalDial(NorvIpcClient* c) {
    if (c->dial_started) {
        NorvIpc_ThreadJoin(&c->dialer);
        c->dial_started = false;
        NorvIpc_GuardDialerForget(c->sock);
    }
}

/* Waits, within the call's deadline, for the outcome of Open's dial if it is still unknown;
 * called with the lock, which the wait gives up meanwhile. True when it waited. */
static bool WaitForDial(NorvIpcClient* c, int64_t deadline_ms) {
    bool waited = false;
    while (c->dialling && !IsClosing(c)) {
        const int64_t left = deadline_ms < 0 ? 1000 : deadline_ms - NorvIpc_NowMs();
        if (left <= 0) {
            break;
        }
        NorvIpc_CondWaitMs(&c->dialled, &c->lock, (int)(left < 1000 ? left : 1000));
        waited = true;
    }
    return waited;
}

static void FreePool(CallSlot* pool) {
    while (pool != NULL) {
        CallSlot* slot = pool;
        pool = slot->next;
        nng_aio_free(slot->aio);
        free(slot);
    }
}

/* After the socket is closed (which closed every context) and no call is in flight. */
static void FreeClient(NorvIpcClient* client) {
    FreePool(client->pool);
    FreePool(client->async_pool);
    pthread_mutex_destroy(&client->lock);
    pthread_cond_destroy(&client->idle);
    pthread_cond_destroy(&client->work);
    pthread_cond_destroy(&client->dialled);
    free(client->dial_url);
    free(client);
}

norv_statusCode_t NorvIpcClient_Open(const char* url, NorvIpcClient** client) {
    if (url == NULL || client == NULL) {
        return NORV_STATUS_NULL_POINTER;
    }
    *client = NULL;
    if (NorvIpc_CheckUrl(__func__, url) != NORV_STATUS_OK) {
        return NORV_STATUS_INVALID_PARAMETER;
    }
    NorvIpcClient* c = calloc(1, sizeof(*c));
    if (c == NULL) {
        return NORV_STATUS_NO_MEMORY;
    }
    c->timeout_ms = NORV_IPC_CLIENT_DEFAULT_TIMEOUT_MS;
    pthread_mutex_init(&c->lock, NULL);
    pthread_cond_init(&c->idle, NULL);
    pthread_cond_init(&c->work, NULL);
    pthread_cond_init(&c->dialled, NULL);
    int rv = nng_req0_open(&c->sock);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: cannot open a request socket: %s", __func__, nng_strerror(rv));
        FreeClient(c);
        return NorvIpc_MapNngErrors(rv);
    }
    /* A handler need not be safe to run twice: a request is never resent, neither after a time
     * nor when its connection goes (the call then fails). */
    /* A lost connection is dialled again within 100 ms, backing off to NNG's one second while the
     * service stays away: a request that was not delivered (internal/velm_ipc_records.h) goes
     * again without waiting out NNG's default. */
    if ((rv = nng_socket_set_ms(c->sock, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE)) == 0 &&
        (rv = nng_socket_set_ms(c->sock, NNG_OPT_RECONNMINT, NORV_IPC_CLIENT_REDIAL_MS)) == 0 &&
        (rv = nng_socket_set_ms(c->sock, NNG_OPT_RECONNMAXT, NORV_IPC_CLIENT_REDIAL_MAX_MS)) == 0 &&
        (rv = nng_socket_set_size(c->sock, NNG_OPT_RECVMAXSZ, NORV_IPC_CLIENT_RECV_LIMIT)) == 0 &&
        (rv = nng_pipe_notify(c->sock, NNG_PIPE_EV_ADD_POST, OnPipeAdded, c)) == 0) {
        if (strncmp(url, "ipc://", 6) == 0) {
            rv = DialLocalWithin(c, url, NORV_IPC_CLIENT_OPEN_DIAL_MS);
        } else if (strncmp(url, "inproc://", 9) == 0) {
            rv = DialLocal(c, url); /* no greeting: it ends at once */
        } else {
            rv = NorvIpc_GuardDial(c->sock, url, NNG_FLAG_NONBLOCK);
        }
    }
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: cannot dial %s: %s", __func__, url, nng_strerror(rv));
        nng_close(c->sock);
        FreeClient(c);
        return NorvIpc_MapNngErrors(rv);
    }
    *client = c;
    return NORV_STATUS_OK;
}

void NorvIpcClient_SetTimeout(NorvIpcClient* client, int32_t timeout_ms) {
    if (client != NULL) {
        NORV_IPC_ATOMIC_STORE(&client->timeout_ms, timeout_ms < 0 ? -1 : timeout_ms);
    }
}

void NorvIpcClient_FreeAnswer(uint8_t* answer) {
    free(answer);
}

static norv_statusCode_t CheckRequest(const NorvIpcClient* client, const uint8_t* data,
                                      uint32_t data_len) {
    if (client == NULL) {
        return NORV_STATUS_NULL_POINTER;
    }
    if ((data == NULL && data_len != 0) || data_len > NORV_IPC_MAX_MSG_BUF_LEN) {
        return NORV_STATUS_INVALID_PARAMETER;
    }
    return NORV_STATUS_OK;
}

/* An idle slot from the pool of its kind, or NULL; the caller holds the lock. */
static CallSlot* PopSlot(NorvIpcClient* client, bool async) {
    CallSlot** pool = async ? &client->async_pool : &client->pool;
    CallSlot* slot = *pool;
    if (slot != NULL) {
        *pool = slot->next;
    }
    return slot;
}

/* A new slot; NULL with *rv set when none can be made. The context is opened under the lock, so
 * never on a socket Close has begun to close. */
static CallSlot* NewSlot(NorvIpcClient* client, bool async, int* rv) {
    CallSlot* slot = calloc(1, sizeof(*slot));
    if (slot == NULL) {
        *rv = NNG_ENOMEM;
        return NULL;
    }
    if ((*rv = nng_aio_alloc(&slot->aio, async ? AsyncStep : NULL, slot)) != 0) {
        free(slot);
        return NULL;
    }
    NorvIpc_LockTake(&client->lock);
    *rv = IsClosing(client) ? NNG_ECLOSED : nng_ctx_open(&slot->ctx, client->sock);
    NorvIpc_LockGive(&client->lock);
    if (*rv != 0) {
        nng_aio_free(slot->aio);
        free(slot);
        return NULL;
    }
    return slot;
}

static void ReturnSlot(NorvIpcClient* client, CallSlot* slot, bool async) {
    CallSlot** pool = async ? &client->async_pool : &client->pool;
    NorvIpc_LockTake(&client->lock);
    slot->next = *pool;
    *pool = slot;
    NorvIpc_LockGive(&client->lock);
}

/* Starts a send or a receive on the slot's context unless the client is closing: 0, or
 * NNG_ECLOSED. NNG must not start an operation on a context of a socket that nng_close is taking
 * down at the same time, so a start is counted in `gate`, and Close, having set the closing bit,
 * waits for the starts it saw counted (one atomic word: a start sees the bit, or Close sees the
 * start). Operations started before that are ended by the close. No lock on this path.
 *
 * Once its operation runs, the call can end on another thread and Close free the client: so the
 * starter learns from its own decrement whether it is the last start Close waits for, and touches
 * the client after it only then, when Close cannot pass before `drained` is set. A start that
 * found the bit set started nothing: its call is still in flight, which keeps the client. */
static int StartOp(NorvIpcClient* client, CallSlot* slot, bool send, int64_t deadline_ms) {
    nng_aio_set_timeout(slot->aio, Remaining(deadline_ms));
    const unsigned before = NORV_IPC_ATOMIC_FETCH_ADD(&client->gate, 1u);
    const bool closing = (before & NORV_IPC_CLIENT_CLOSING) != 0;
    if (!closing) {
        if (send) {
            nng_ctx_send(slot->ctx, slot->aio);
        } else {
            nng_ctx_recv(slot->ctx, slot->aio);
        }
    }
    if (NORV_IPC_ATOMIC_SUB(&client->gate, 1u) == NORV_IPC_CLIENT_CLOSING) {
        NorvIpc_LockTake(&client->lock);
        client->drained = true;
        NorvIpc_CondBroadcast(&client->idle);
        NorvIpc_LockGive(&client->lock);
    }
    return closing ? NNG_ECLOSED : 0;
}

/* One exchange on a synchronous slot: 0 and the answer, or NNG's error. */
static int Exchange(NorvIpcClient* client, CallSlot* slot, nng_msg* request, int64_t deadline_ms,
                    nng_msg** answer) {
    nng_aio_set_msg(slot->aio, request);
    int rv = StartOp(client, slot, true, deadline_ms);
    if (rv == 0) {
        nng_aio_wait(slot->aio);
        rv = nng_aio_result(slot->aio);
    }
    if (rv != 0) {
        nng_msg_free(request); /* a failed send leaves the message with us */
        return rv;
    }
    if ((rv = StartOp(client, slot, false, deadline_ms)) != 0) {
        return rv;
    }
    nng_aio_wait(slot->aio);
    if ((rv = nng_aio_result(slot->aio)) == 0) {
        *answer = nng_aio_get_msg(slot->aio);
    }
    return rv;
}

norv_statusCode_t NorvIpcClient_Call(NorvIpcClient* client, NorvIpc_Command cmd,
                                     const uint8_t* data, uint32_t data_len, uint8_t* answer_status,
                                     uint8_t** answer, uint32_t* answer_len) {
    if (answer_status == NULL || answer == NULL || answer_len == NULL) {
        return NORV_STATUS_NULL_POINTER;
    }
    *answer = NULL;
    *answer_len = 0;
    *answer_status = 0;
    norv_statusCode_t status = CheckRequest(client, data, data_len);
    if (status != NORV_STATUS_OK) {
        return status;
    }
    if (ConnectionRefused(client)) {
        return NORV_STATUS_IPC_ECONNREFUSED;
    }
    NorvIpc_LockTake(&client->lock);
    if (IsClosing(client)) {
        NorvIpc_LockGive(&client->lock);
        return NORV_STATUS_IPC_ECLOSED;
    }
    client->in_flight++;
    const int64_t deadline = Deadline(client);
    const bool waited = WaitForDial(client, deadline);
    CallSlot* slot = PopSlot(client, false);
    NorvIpc_LockGive(&client->lock);
    if (waited && ConnectionRefused(client)) {
        CallEnded(client, slot);
        return NORV_STATUS_IPC_ECONNREFUSED;
    }
    int rv = 0;
    if (slot == NULL) {
        slot = NewSlot(client, false, &rv);
    }
    uint8_t header[NORV_IPC_HEADER_SIZE];
    nng_msg* request = slot != NULL ? BuildRequest(cmd, data, data_len, header) : NULL;
    if (slot == NULL) {
        status = FailureStatus(client, rv);
    } else if (request == NULL) {
        status = NORV_STATUS_NO_MEMORY;
    } else {
        nng_msg* reply = NULL;
        rv = Exchange(client, slot, request, deadline, &reply);
        /* Not delivered: sent again, within the same time-out. */
        while (rv == 0 && NotDelivered(reply, header)) {
            reply = NULL;
            request = BuildRequest(cmd, data, data_len, header);
            rv = request == NULL ? NNG_ENOMEM : Exchange(client, slot, request, deadline, &reply);
        }
        status = rv != 0 ? FailureStatus(client, rv)
                         : TakeAnswer(reply, cmd, answer_status, answer, answer_len);
    }
    CallEnded(client, slot);
    return status;
}

/* --- asynchronous calls ------------------------------------------------------------------- */

/* Hands the finished call to the answer thread (from NNG's thread, or from CallAsync). */
static void Finish(CallSlot* slot, int result, nng_msg* answer) {
    NorvIpcClient* client = slot->client;
    slot->result = result;
    slot->answer = answer;
    slot->next = NULL;
    NorvIpc_LockTake(&client->lock);
    if (client->queue_tail != NULL) {
        client->queue_tail->next = slot;
    } else {
        client->queue_head = slot;
    }
    client->queue_tail = slot;
    NorvIpc_CondSignal(&client->work);
    NorvIpc_LockGive(&client->lock);
}

/* The aio callback of an asynchronous call, on NNG's thread: sent, then answered (or failed). */
static void AsyncStep(void* arg) {
    CallSlot* slot = arg;
    int rv = nng_aio_result(slot->aio);
    if (!slot->receiving) {
        if (rv == 0) {
            slot->receiving = true;
            if ((rv = StartOp(slot->client, slot, false, slot->deadline_ms)) == 0) {
                return;
            }
        } else {
            nng_msg_free(nng_aio_get_msg(slot->aio));
        }
        Finish(slot, rv, NULL);
        return;
    }
    nng_msg* answer = rv == 0 ? nng_aio_get_msg(slot->aio) : NULL;
    if (answer != NULL && slot->resend != NULL && NotDelivered(answer, slot->header)) {
        /* Not delivered: sent again, within the same time-out. */
        nng_msg* again = NULL;
        if ((rv = nng_msg_dup(&again, slot->resend)) == 0) {
            slot->receiving = false;
            nng_aio_set_msg(slot->aio, again);
            if ((rv = StartOp(slot->client, slot, true, slot->deadline_ms)) == 0) {
                return;
            }
            nng_msg_free(again);
        }
        answer = NULL;
    }
    Finish(slot, rv, answer);
}

static void RunAnswerHandler(CallSlot* slot) {
    NorvIpcClient* client = slot->client;
    uint8_t answer_status = 0;
    uint8_t* answer = NULL;
    uint32_t answer_len = 0;
    const norv_statusCode_t status =
        slot->result != 0
            ? FailureStatus(client, slot->result)
            : TakeAnswer(slot->answer, slot->cmd, &answer_status, &answer, &answer_len);
    NorvIpcClient_AnswerHandler done = slot->done;
    void* arg = slot->arg;
    if (slot->resend != NULL) {
        nng_msg_free(slot->resend);
        slot->resend = NULL;
    }
    /* The callback that finished the call may still be returning: reuse the aio after it. */
    nng_aio_wait(slot->aio);
    ReturnSlot(client, slot, true);
    done(status, answer_status, answer, answer_len, arg);
}

static void* AnswerThread(void* arg) {
    NorvIpcClient* client = arg;
    t_answer_client = client;
    NorvIpc_LockTake(&client->lock);
    for (;;) {
        while (client->queue_head == NULL && !(client->worker_stop && client->in_flight == 0)) {
            NorvIpc_CondWait(&client->work, &client->lock);
        }
        CallSlot* slot = client->queue_head;
        if (slot == NULL) {
            break;
        }
        client->queue_head = slot->next;
        if (client->queue_head == NULL) {
            client->queue_tail = NULL;
        }
        NorvIpc_LockGive(&client->lock);
        RunAnswerHandler(slot);
        NorvIpc_LockTake(&client->lock);
        if (--client->in_flight == 0) {
            NorvIpc_CondBroadcast(&client->idle);
        }
    }
    const bool tear_down = client->worker_tears_down;
    NorvIpc_LockGive(&client->lock);
    if (tear_down) {
        NorvIpc_ThreadDetach(NorvIpc_ThreadSelf());
        FreeClient(client);
    }
    return NULL;
}

norv_statusCode_t NorvIpcClient_CallAsync(NorvIpcClient* client, NorvIpc_Command cmd,
                                          const uint8_t* data, uint32_t data_len,
                                          NorvIpcClient_AnswerHandler done, void* arg) {
    norv_statusCode_t status = CheckRequest(client, data, data_len);
    if (status != NORV_STATUS_OK) {
        return status;
    }
    if (done == NULL) {
        return NORV_STATUS_NULL_POINTER;
    }
    int rv = 0;
    CallSlot* slot = NULL;
    NorvIpc_LockTake(&client->lock);
    if (IsClosing(client)) {
        rv = NNG_ECLOSED;
    } else if (!client->worker_started &&
               NorvIpc_ThreadStart(&client->worker, AnswerThread, client) != 0) {
        rv = NNG_ENOMEM;
    } else {
        client->worker_started = true;
        client->in_flight++;
        slot = PopSlot(client, true);
    }
    NorvIpc_LockGive(&client->lock);
    if (rv != 0) {
        return StatusOfNng(rv);
    }
    if (slot == NULL && (slot = NewSlot(client, true, &rv)) == NULL) {
        CallEnded(client, NULL);
        return FailureStatus(client, rv);
    }
    slot->client = client;
    slot->cmd = cmd;
    slot->done = done;
    slot->arg = arg;
    slot->deadline_ms = Deadline(client);
    slot->receiving = false;
    slot->answer = NULL;
    /* From here the call is counted in and ends through the handler, whatever happens. */
    if (ConnectionRefused(client)) {
        Finish(slot, NNG_ECONNREFUSED, NULL);
        return NORV_STATUS_OK;
    }
    nng_msg* request = BuildRequest(cmd, data, data_len, slot->header);
    if (request == NULL) {
        Finish(slot, NNG_ENOMEM, NULL);
        return NORV_STATUS_OK;
    }
    /* Kept for a send again (without it, a request not delivered fails its call) */
    if (nng_msg_dup(&slot->resend, request) != 0) {
        slot->resend = NULL;
    }
    nng_aio_set_msg(slot->aio, request);
    if ((rv = StartOp(client, slot, true, slot->deadline_ms)) != 0) {
        nng_msg_free(request);
        Finish(slot, rv, NULL);
    }
    return NORV_STATUS_OK;
}

void NorvIpcClient_Close(NorvIpcClient* client) {
    if (client == NULL) {
        return;
    }
    NorvIpc_LockTake(&client->lock);
    const unsigned starts = NORV_IPC_ATOMIC_FETCH_OR(&client->gate, NORV_IPC_CLIENT_CLOSING);
    NorvIpc_CondBroadcast(&client->dialled); /* a call waiting for Open's dial fails now */
    while (starts != 0 && !client->drained) {
        NorvIpc_CondWait(&client->idle, &client->lock);
    }
    const bool on_answer_thread = t_answer_client == client;
    NorvIpc_LockGive(&client->lock);
    NorvIpc_GuardDialerForget(client->sock);
    /* Every exchange in flight ends now with NNG_ECLOSED: NNG ends a socket's operations before
     * it frees the socket's connections, which is where a close can hang. */
    CloseBounded(client->sock, "NorvIpcClient_Close");
    EndLocalDial(client);

    NorvIpc_LockTake(&client->lock);
    if (on_answer_thread) {
        client->worker_tears_down = true;
        client->worker_stop = true;
        NorvIpc_LockGive(&client->lock);
        return;
    }
    while (client->in_flight != 0) {
        NorvIpc_CondWait(&client->idle, &client->lock);
    }
    client->worker_stop = true;
    NorvIpc_CondSignal(&client->work);
    const bool join = client->worker_started;
    NorvIpc_LockGive(&client->lock);
    if (join) {
        NorvIpc_ThreadJoin(&client->worker);
    }
    FreeClient(client);
}

/* --- subscriptions ------------------------------------------------------------------------ */

static void FreeSubscription(NorvIpcClient_Subscription* sub) {
    pthread_mutex_destroy(&sub->lock);
    free(sub);
}

/* The next event's message, or NNG's error (NNG_ECANCELED once Unsubscribe has begun). */
static int ReceiveEvent(NorvIpcClient_Subscription* sub, nng_msg** msg) {
    nng_aio* aio = NULL;
    int rv = nng_aio_alloc(&aio, NULL, NULL);
    if (rv != 0) {
        return rv;
    }
    NorvIpc_LockTake(&sub->lock);
    if (NORV_IPC_ATOMIC_LOAD(&sub->stop)) {
        rv = NNG_ECANCELED;
    } else {
        sub->receiving = aio;
        nng_recv_aio(sub->sock, aio);
    }
    NorvIpc_LockGive(&sub->lock);
    if (rv == 0) {
        nng_aio_wait(aio);
        NorvIpc_LockTake(&sub->lock);
        sub->receiving = NULL;
        NorvIpc_LockGive(&sub->lock);
        rv = nng_aio_result(aio);
        *msg = rv == 0 ? nng_aio_get_msg(aio) : NULL;
    }
    nng_aio_free(aio);
    return rv;
}

static void* SubscriptionThread(void* arg) {
    NorvIpcClient_Subscription* sub = arg;
    t_subscription = sub;
    while (!NORV_IPC_ATOMIC_LOAD(&sub->stop)) {
        nng_msg* msg = NULL;
        const int rv = ReceiveEvent(sub, &msg);
        if (rv == NNG_ECLOSED || rv == NNG_ECANCELED || NORV_IPC_ATOMIC_LOAD(&sub->stop)) {
            nng_msg_free(msg);
            break;
        }
        if (rv != 0) {
            continue;
        }
        NorvIpc_Record ev;
        if (NorvIpc_DecodeIpcEvent(nng_msg_body(msg), nng_msg_len(msg), &ev) ==
            NORV_IPC_RECORD_OK) {
            sub->handler(ev.id, ev.payload, ev.buf_len, sub->arg);
        } else {
            NORV_IPC_LOG_DEBUG("%s: dropped a malformed event of %zu bytes",
                               "NorvIpcClient_Subscribe", nng_msg_len(msg));
        }
        nng_msg_free(msg);
    }
    if (NORV_IPC_ATOMIC_LOAD(&sub->self_free)) {
        FreeSubscription(sub);
    }
    return NULL;
}

norv_statusCode_t NorvIpcClient_Subscribe(const char* url, const NorvIpc_EventId* ids, size_t n_ids,
                                          NorvIpcClient_EventHandler handler, void* arg,
                                          NorvIpcClient_Subscription** subscription) {
    if (url == NULL || handler == NULL || subscription == NULL || (ids == NULL && n_ids != 0)) {
        return NORV_STATUS_NULL_POINTER;
    }
    *subscription = NULL;
    if (NorvIpc_CheckUrl(__func__, url) != NORV_STATUS_OK) {
        return NORV_STATUS_INVALID_PARAMETER;
    }
    /* An event id is one byte of the record: a larger one would subscribe to another event. */
    for (size_t i = 0; i < n_ids; ++i) {
        if ((int)ids[i] < 0 || (int)ids[i] > UINT8_MAX) {
            NORV_IPC_LOG_ERR("%s: event id %d does not fit an event record", __func__, (int)ids[i]);
            return NORV_STATUS_INVALID_PARAMETER;
        }
    }
    NorvIpcClient_Subscription* sub = calloc(1, sizeof(*sub));
    if (sub == NULL) {
        return NORV_STATUS_NO_MEMORY;
    }
    sub->handler = handler;
    sub->arg = arg;
    pthread_mutex_init(&sub->lock, NULL);
    int rv = nng_sub0_open(&sub->sock);
    if (rv != 0) {
        FreeSubscription(sub);
        return NorvIpc_MapNngErrors(rv);
    }
    /* The event id is the record's first byte: NNG's prefix filter drops the rest unreceived. */
    if (n_ids == 0) {
        rv = nng_socket_set(sub->sock, NNG_OPT_SUB_SUBSCRIBE, "", 0);
    }
    for (size_t i = 0; i < n_ids && rv == 0; ++i) {
        const uint8_t prefix = (uint8_t)ids[i];
        rv = nng_socket_set(sub->sock, NNG_OPT_SUB_SUBSCRIBE, &prefix, 1);
    }
    /* NNG refuses a longer frame from its length alone, before it allocates anything for it */
    const uint64_t record = (uint64_t)NORV_IPC_HEADER_SIZE + NORV_IPC_ATOMIC_LOAD(&s_event_limit);
    const size_t record_limit = record < SIZE_MAX ? (size_t)record : SIZE_MAX;
    if (rv == 0 && (rv = nng_socket_set_size(sub->sock, NNG_OPT_RECVMAXSZ, record_limit)) == 0 &&
        (rv = NorvIpc_GuardDial(sub->sock, url, NNG_FLAG_NONBLOCK)) == 0 &&
        (rv = NorvIpc_ThreadStart(&sub->thread, SubscriptionThread, sub)) != 0) {
        rv = NNG_ENOMEM;
    }
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: cannot subscribe to %s: %s", __func__, url, nng_strerror(rv));
        NorvIpc_GuardDialerForget(sub->sock);
        nng_close(sub->sock);
        FreeSubscription(sub);
        return NorvIpc_MapNngErrors(rv);
    }
    *subscription = sub;
    return NORV_STATUS_OK;
}

void NorvIpcClient_SetEventLimit(uint32_t max_payload_len) {
    NORV_IPC_ATOMIC_STORE(&s_event_limit, max_payload_len != 0
                                              ? max_payload_len
                                              : NORV_IPC_CLIENT_DEFAULT_EVENT_LIMIT);
}

void NorvIpcClient_Unsubscribe(NorvIpcClient_Subscription* subscription) {
    if (subscription == NULL) {
        return;
    }
    /* No receive starts from here on, and the one in progress ends with NNG_ECANCELED. */
    NorvIpc_LockTake(&subscription->lock);
    NORV_IPC_ATOMIC_STORE(&subscription->stop, 1);
    if (subscription->receiving != NULL) {
        nng_aio_abort(subscription->receiving, NNG_ECANCELED);
    }
    NorvIpc_LockGive(&subscription->lock);
    if (t_subscription == subscription) {
        /* The close may go on on another thread (a bounded close); the thread frees the record
         * once the handler has returned. */
        NORV_IPC_ATOMIC_STORE(&subscription->self_free, 1);
        NorvIpc_ThreadDetach(NorvIpc_ThreadSelf());
        NorvIpc_GuardDialerForget(subscription->sock);
        CloseBounded(subscription->sock, "NorvIpcClient_Unsubscribe");
        return;
    }
    NorvIpc_ThreadJoin(&subscription->thread);
    NorvIpc_GuardDialerForget(subscription->sock);
    CloseBounded(subscription->sock, "NorvIpcClient_Unsubscribe");
    FreeSubscription(subscription);
}
