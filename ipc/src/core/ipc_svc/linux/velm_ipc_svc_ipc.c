/*
 * velm_ipc_svc_ipc.c - owns the NNG transport: the synchronous reply socket and its loop, the
 * asynchronous reply socket with its work items, and the publish sockets (s_pub_sock). Every
 * listener is opened through NorvIpc_Listen (internal/velm_ipc_listen.h), which keeps it accepting.
 *
 * Threads: init, start and deinit run on the host's controlling thread. The synchronous loop runs
 * on a dedicated thread or on the host's thread. Each asynchronous work item is driven only by its
 * own worker thread, so its fields need no lock; only its state is shared with teardown and is
 * therefore accessed atomically, and its context and aio, which the worker replaces when it parks
 * an answer (internal/velm_ipc_park.h), are swapped and stopped under its swap_lock. The
 * transport's other state is one record, s_ipc, whose two locks (the dispatch gate's and the
 * synchronous loop's) are never held together. The bounds on the error lines of malformed
 * requests (one per socket) take their own lock, never with another.
 */
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "internal/velm_ipc_listen.h"
#include "internal/velm_ipc_log_limit.h"
#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_nng15_defences.h"
#include "internal/velm_ipc_park.h"
#include "internal/velm_ipc_pipes.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_records.h"
#include "internal/velm_ipc_svc_internal.h"
#include "internal/velm_ipc_utils_internal.h"
#include "velm_ipc_svc.h"
#include "velm_ipc_svc_ipc.h"
#include "velm_ipc_utils.h"

/* Replies may carry a full 1 MiB payload, so requests of that size must be accepted too; NNG's
 * default limit (1 MiB for the whole message) would silently drop them. The limit counts NNG's
 * own protocol header (the request id and its routing) too, hence the headroom. */
#define NORV_IPC_MAX_RECORD_SIZE ((size_t)NORV_IPC_HEADER_SIZE + NORV_IPC_MAX_MSG_BUF_LEN + 4096u)

/* Quiescing waits this long at most for answers of finished handlers to be handed to NNG. */
#define NORV_IPC_QUIESCE_ANSWERS_MS 1000

typedef struct NorvIpcSvc_AsyncWork_t {
    NorvIpc_InternalState state; /* atomic: teardown writes DEINIT while the worker runs */
    nng_aio* aio;                /* no callback: the worker waits on it */
    nng_ctx nng_ctx;
    nng_msg* msg; /* the request being handled; while an operation is posted the aio holds it */
    NorvIpc_Command req_cmd;
    nng_pipe to; /* the connection the request came over */
    norv_statusCode_t resp_status;
    uint32_t resp_buf_len;
    uint8_t* resp_buf;
    uint8_t index;
    bool answer_owed; /* the gate counts this request's answer as not yet handed to NNG */
    bool ctx_open;
    bool thread_started;
    NorvIpc_Thread thread;  /* the worker: handlers run here, never on NNG's threads */
    NorvIpc_Lock swap_lock; /* the worker's swap of nng_ctx and aio against teardown's stop */
} NorvIpcSvc_AsyncWork;

/* The transport's state, one record. Init, start and deinit (the host's controlling thread) write
 * the configuration and the socket handles; the workers and the synchronous loop only read them
 * between init and deinit. The publish sockets stay outside: s_pub_sock is part of the exported
 * interface. The two locks inside, never held together, guard what their comments say. */
static struct {
    NorvIpcSvc_CommandHandler cmd_handler;
    /* How long a reply may wait to be taken by its peer before it is dropped (atomic: any thread
     * may set it). */
    int32_t send_timeout_ms;
    nng_socket sync_sock;
    nng_socket async_sock;
    uint8_t async_parallel;
    NorvIpcSvc_AsyncWork* async_work; /* async_parallel items */
    NorvIpc_ThreadInfo sync_thread;   /* the dedicated thread of the synchronous loop */

    /* The dispatch gate. Admitting opens it; quiescing closes it, waits until no handler runs,
     * so that the host's stop hook never races a handler, and then, for a bounded time, until the
     * answers of those handlers are handed to NNG, so that closing the sockets does not drop
     * them. Its whole state is one atomic word (GATE_* below), so the request path takes no lock;
     * gate.lock and gate.idle only serve the wait in quiescing: whoever brings a count to zero
     * while the gate is closed broadcasts under the lock. */
    struct {
        NorvIpc_Lock lock;
        NorvIpc_Cond idle;
        uint64_t word; /* atomic */
    } gate;

    /* sync_loop.lock guards its fields. NorvIpcSvc_IpcStart sets active before the synchronous
     * loop can run; the loop clears it (and signals done) as its last act. Teardown waits for
     * that, so no handler of a synchronous request still runs when the command table and its
     * mutex go away. The loop waits in NNG through its own aio, published here while it runs:
     * teardown stops it (and sets stopping for a loop that has not published it yet), so the loop
     * ends even when NNG never finishes closing the socket. */
    struct {
        NorvIpc_Lock lock;
        NorvIpc_Cond done;
        bool active;
        bool thread_known;
        bool stopping;
        NorvIpc_Thread thread;
        nng_aio* aio;
    } sync_loop;
} s_ipc = {
    .send_timeout_ms = NORV_IPC_SVC_DEFAULT_SEND_TIMEOUT_MS,
    .sync_sock = NNG_SOCKET_INITIALIZER,
    .async_sock = NNG_SOCKET_INITIALIZER,
    .async_parallel = 1,
    .gate = {.lock = NORV_IPC_LOCK_INITIALIZER, .idle = NORV_IPC_COND_INITIALIZER, .word = 1u},
    .sync_loop = {.lock = NORV_IPC_LOCK_INITIALIZER, .done = NORV_IPC_COND_INITIALIZER},
};

nng_socket s_pub_sock[NORV_IPC_SVC_MAX_PUB_URLS];

/* The gate's word: closed (bit 0; closed until admitted), handlers running (bits 1-31) and accepted
 * requests whose answer is not handed to NNG yet (bits 32-63). One word, so that a count and the
 * closed bit are always read together. Either count stays below the number of workers plus one. */
#define GATE_CLOSED ((uint64_t)1u)
#define GATE_IN_FLIGHT ((uint64_t)1u << 1)
#define GATE_UNSENT ((uint64_t)1u << 32)
#define GATE_IN_FLIGHT_MASK (((uint64_t)1u << 32) - GATE_IN_FLIGHT)

static bool SocketOpen(nng_socket sock) {
    return nng_socket_id(sock) > 0;
}

static NorvIpc_InternalState LoadState(NorvIpcSvc_AsyncWork* work) {
    return NORV_IPC_ATOMIC_LOAD(&work->state);
}

/* Moves a work item on unless teardown has claimed it meanwhile. */
static bool MoveState(NorvIpcSvc_AsyncWork* work, NorvIpc_InternalState from,
                      NorvIpc_InternalState to) {
    return NORV_IPC_ATOMIC_CAS(&work->state, &from, to);
}

/* Frees whatever message the item holds: the one in its aio (a received request not yet taken,
 * or a response whose send failed or never started) and the request it is working on. */
static void ReleaseWorkMsg(NorvIpcSvc_AsyncWork* work) {
    nng_msg* held = work->aio != NULL ? nng_aio_get_msg(work->aio) : NULL;
    if (held != NULL) {
        nng_aio_set_msg(work->aio, NULL);
        nng_msg_free(held);
    }
    if (work->msg != NULL && work->msg != held) {
        nng_msg_free(work->msg);
    }
    work->msg = NULL;
}

static void GateAnswered(void);

/* The synchronous loop's place among the request loops that say whom they serve. */
#define SYNC_SERVING_SLOT (NORV_IPC_SERVING_SLOTS - 1u)

static void ResetWork(NorvIpcSvc_AsyncWork* work) {
    NorvIpc_PipeServing(work->index, 0);
    ReleaseWorkMsg(work);
    if (work->answer_owed) {
        work->answer_owed = false;
        GateAnswered();
    }
    work->req_cmd = (NorvIpc_Command)0;
    work->resp_status = NORV_STATUS_OK;
    work->resp_buf_len = 0;
    free(work->resp_buf);
    work->resp_buf = NULL;
}

static void GateSet(bool accepting) {
    if (accepting) {
        (void)NORV_IPC_ATOMIC_AND(&s_ipc.gate.word, ~GATE_CLOSED);
    } else {
        (void)NORV_IPC_ATOMIC_OR(&s_ipc.gate.word, GATE_CLOSED);
    }
}

/* Takes `units` off the gate's counts; wakes a quiescing thread when one of them reaches zero
 * while the gate is closed. The broadcast is made under the lock, so it cannot fall between that
 * thread's check and its wait. */
static void GateLeave(uint64_t units) {
    const uint64_t word = NORV_IPC_ATOMIC_SUB(&s_ipc.gate.word, units);
    if ((word & GATE_CLOSED) != 0 &&
        ((word & GATE_IN_FLIGHT_MASK) == 0 || word / GATE_UNSENT == 0)) {
        NorvIpc_LockTake(&s_ipc.gate.lock);
        NorvIpc_CondBroadcast(&s_ipc.gate.idle);
        NorvIpc_LockGive(&s_ipc.gate.lock);
    }
}

/* Once per request Dispatch accepted, when its answer has been sent or given up. */
static void GateAnswered(void) {
    GateLeave(GATE_UNSENT);
}

/* False once teardown has begun (or before init). */
static bool GateOpen(void) {
    return (NORV_IPC_ATOMIC_LOAD(&s_ipc.gate.word) & GATE_CLOSED) == 0;
}

void NorvIpcSvc_IpcAdmit(void) {
    GateSet(true);
}

void NorvIpcSvc_IpcQuiesce(void) {
    GateSet(false);
    NorvIpc_LockTake(&s_ipc.gate.lock);
    while ((NORV_IPC_ATOMIC_LOAD(&s_ipc.gate.word) & GATE_IN_FLIGHT_MASK) != 0) {
        NorvIpc_CondWait(&s_ipc.gate.idle, &s_ipc.gate.lock);
    }
    /* An answer to a peer that does not read waits for its send time-out; Stop does not. */
    const int64_t deadline = NorvIpc_NowMs() + NORV_IPC_QUIESCE_ANSWERS_MS;
    int64_t left = NORV_IPC_QUIESCE_ANSWERS_MS;
    while (NORV_IPC_ATOMIC_LOAD(&s_ipc.gate.word) / GATE_UNSENT != 0 && left > 0) {
        NorvIpc_CondWaitMs(&s_ipc.gate.idle, &s_ipc.gate.lock, (int)left);
        left = deadline - NorvIpc_NowMs();
    }
    NorvIpc_LockGive(&s_ipc.gate.lock);
}

/* Runs the dispatcher unless the service is stopping: a request that arrives then is answered
 * with NORV_STATUS_UNINITIALIZED and reaches no handler. *answer_owed tells the caller that it
 * must call GateAnswered once the answer is sent or given up. */
static norv_statusCode_t Dispatch(const NorvIpc_Record* req, nng_pipe from, uint32_t* resp_len,
                                  uint8_t** resp_buf, bool* answer_owed) {
    NorvIpcSvc_CommandHandler dispatcher = s_ipc.cmd_handler;
    /* Counted first, then checked: once quiescing has seen no handler running with the gate
     * closed, every later request sees it closed. */
    const uint64_t word = NORV_IPC_ATOMIC_ADD(&s_ipc.gate.word, GATE_IN_FLIGHT + GATE_UNSENT);
    *answer_owed = (word & GATE_CLOSED) == 0;
    if (!*answer_owed) {
        GateLeave(GATE_IN_FLIGHT + GATE_UNSENT);
        return NORV_STATUS_UNINITIALIZED;
    }
    /* The caller's credentials come from the connection, never from the request. */
    const norv_statusCode_t status = NorvIpcSvc_DispatchFrom(
        from, dispatcher, req->id, req->buf_len, req->payload, resp_len, resp_buf);
    GateLeave(GATE_IN_FLIGHT);
    return status;
}

/* The error lines of requests dropped as malformed, one bound per listening socket: a peer can
 * send garbage as fast as it can write. */
static NorvIpc_LogLimit s_sync_refusals = NORV_IPC_LOG_LIMIT_INITIALIZER;
static NorvIpc_LogLimit s_async_refusals = NORV_IPC_LOG_LIMIT_INITIALIZER;

/* Logs why a request was refused (within the socket's bound); the texts differ between the two
 * sockets. */
static void LogRefusedRequest(const char* op, bool sync, NorvIpc_RecordCheck check, size_t size,
                              const NorvIpc_Record* req) {
    if (check == NORV_IPC_RECORD_OK ||
        !NorvIpc_LogLimitAllow(sync ? &s_sync_refusals : &s_async_refusals, op)) {
        return;
    }
    switch (check) {
        case NORV_IPC_RECORD_OK:
            return;
        case NORV_IPC_RECORD_NULL:
            NORV_IPC_LOG_ERR(sync ? "%s: Received NULL buffer" : "%s: nng msg body empty", op);
            return;
        case NORV_IPC_RECORD_TOO_SHORT:
            if (sync) {
                NORV_IPC_LOG_ERR("%s: Invalid message size %zu (minimum %zu)", op, size,
                                 (size_t)NORV_IPC_HEADER_SIZE);
            } else {
                NORV_IPC_LOG_ERR("%s: Invalid message size %zu", op, size);
            }
            return;
        case NORV_IPC_RECORD_SIZE_MISMATCH:
        default:
            NORV_IPC_LOG_ERR("%s: Message size mismatch - received %zu, expected %" PRIu64, op,
                             size, req->expected_size);
            return;
    }
}

/* Writes the response record over the request's own message, whose body the handler is done
 * with. An answer that cannot be carried (above 1 MiB, or a length without a buffer) is answered
 * header-only with NORV_STATUS_ERROR, so the requester is not left to resend. False only when
 * memory runs out. */
static bool BuildResponse(const char* op, nng_msg* msg, NorvIpc_Command cmd,
                          norv_statusCode_t status, const uint8_t* buf, uint32_t len) {
    if (len > NORV_IPC_MAX_MSG_BUF_LEN || (buf == NULL && len != 0)) {
        NORV_IPC_LOG_ERR("%s: Failed to build response message", op);
        status = NORV_STATUS_ERROR;
        len = 0;
    }
    const int rv = NorvIpc_WriteRecordMsg(msg, (uint8_t)cmd, (uint8_t)status, buf, len);
    if (rv != 0) { /* the message could not grow to the answer's size */
        NORV_IPC_LOG_ERR("%s: Failed on nng_msg_append - %d (%s)", op, rv, nng_strerror(rv));
    }
    return rv == 0;
}

/* Makes a fresh reply socket listen on url: the largest request, the send time-out, the watched
 * listener. 0 or NNG's error; the caller closes the socket on failure. */
static int ListenReply(nng_socket sock, const char* url) {
    int rv = nng_socket_set_size(sock, NNG_OPT_RECVMAXSZ, NORV_IPC_MAX_RECORD_SIZE);
    if (rv == 0) {
        rv = nng_socket_set_ms(sock, NNG_OPT_SENDTIMEO,
                               NORV_IPC_ATOMIC_LOAD(&s_ipc.send_timeout_ms));
    }
    if (rv == 0) {
        rv = NorvIpc_Listen(sock, url, NORV_IPC_MAX_RECORD_SIZE);
    }
    return rv;
}

/* A completed receive: check, dispatch, leave the response in the aio. False when there is
 * nothing to send. */
static bool HandleAsyncRequest(NorvIpcSvc_AsyncWork* work) {
    static const char* const op = "NorvIpcSvc_AsyncCb";
    nng_msg* request = nng_aio_get_msg(work->aio);
    if (request == NULL) {
        NORV_IPC_LOG_ERR("%s: NULL from nng_aio_get_msg", op);
        return false;
    }
    nng_aio_set_msg(work->aio, NULL);
    work->msg = request;
    work->to = nng_msg_get_pipe(request);
    NorvIpc_PipeServing(work->index, (uint32_t)nng_pipe_id(work->to));
    const void* body = nng_msg_body(request);
    if (body == NULL) {
        LogRefusedRequest(op, false, NORV_IPC_RECORD_NULL, 0, NULL);
        return false;
    }
    const size_t size = nng_msg_len(request);
    NorvIpc_Record req;
    const NorvIpc_RecordCheck check = NorvIpc_DecodeIpcRequest(body, size, &req);
    if (check != NORV_IPC_RECORD_OK) {
        LogRefusedRequest(op, false, check, size, &req);
        return false;
    }
    work->req_cmd = req.id;
    NORV_IPC_LOG_DEBUG("%s: Received async cmd %d", op, (int)req.id);
    if (s_ipc.cmd_handler == NULL) {
        NORV_IPC_LOG_ERR("%s: Command handler not initialized", op);
        return false;
    }
    work->resp_status = Dispatch(&req, nng_msg_get_pipe(request), &work->resp_buf_len,
                                 &work->resp_buf, &work->answer_owed);
    if (!BuildResponse(op, request, work->req_cmd, work->resp_status, work->resp_buf,
                       work->resp_buf_len)) {
        return false;
    }
    /* From here the aio is the message's only holder: NNG clears it there once a send has
     * taken the message, so teardown never frees a message NNG owns. */
    work->msg = NULL;
    nng_aio_set_msg(work->aio, request);
    return true;
}

void NorvIpcSvc_SetSendTimeout(int32_t timeout_ms) {
    NORV_IPC_ATOMIC_STORE(&s_ipc.send_timeout_ms, timeout_ms > 0 ? timeout_ms : 1);
    if (SocketOpen(s_ipc.sync_sock)) {
        (void)nng_socket_set_ms(s_ipc.sync_sock, NNG_OPT_SENDTIMEO,
                                timeout_ms > 0 ? timeout_ms : 1);
    }
}

void NorvIpcSvc_SetMaxConnections(uint32_t max_connections) {
    NorvIpc_SetMaxPipes(max_connections > 0 ? max_connections : 1u);
}

void NorvIpcSvc_SetSocketFileMode(uint32_t mode) {
    NorvIpc_SetListenPermissions((int)(mode & 0777u));
}

/* A context and an aio to go on with in place of a pair whose send is parked. */
static bool FreshPair(nng_socket sock, nng_ctx* ctx, nng_aio** aio) {
    if (nng_aio_alloc(aio, NULL, NULL) != 0) {
        return false;
    }
    if (nng_ctx_open(ctx, sock) != 0) {
        nng_aio_free(*aio);
        return false;
    }
    return true;
}

/* Hands the worker's pending send to the parking thread and gives the worker a fresh context and
 * aio; false (the worker waits for the send itself) when no fresh pair or no parking can be had. */
static bool ParkWorkSend(NorvIpcSvc_AsyncWork* work) {
    nng_ctx ctx;
    nng_aio* aio = NULL;
    if (!FreshPair(s_ipc.async_sock, &ctx, &aio)) {
        return false;
    }
    const nng_ctx parked_ctx = work->nng_ctx;
    nng_aio* const parked_aio = work->aio;
    /* The request's connection, which the response message still names. */
    const nng_pipe to = work->to;
    NorvIpc_LockTake(&work->swap_lock);
    work->nng_ctx = ctx;
    work->aio = aio;
    if (LoadState(work) == DEINIT) {
        nng_aio_stop(aio); /* teardown stopped the old one before the swap */
    }
    NorvIpc_LockGive(&work->swap_lock);
    if (!NorvIpc_ParkSend(parked_ctx, parked_aio, to, false,
                          work->answer_owed ? GateAnswered : NULL)) {
        /* cannot happen without a thread to park on: wait for it here after all */
        nng_aio_wait(parked_aio);
        nng_msg* msg = nng_aio_result(parked_aio) != 0 ? nng_aio_get_msg(parked_aio) : NULL;
        if (msg != NULL) {
            nng_msg_free(msg);
        }
        nng_ctx_close(parked_ctx);
        nng_aio_free(parked_aio);
        return true;
    }
    work->answer_owed = false;
    return true;
}

/* One asynchronous worker: receive on its context, run the handler here, send the answer, again,
 * until teardown moves the item to DEINIT and stops its aio. An answer its connection cannot take
 * yet is parked, so that a peer that does not read never holds the worker. */
static void* NorvIpcSvc_AsyncWorker(void* arg) {
    static const char* const op = "NorvIpcSvc_AsyncCb";
    NorvIpcSvc_AsyncWork* work = (NorvIpcSvc_AsyncWork*)arg;
    while (MoveState(work, INIT, RECV) || LoadState(work) == RECV) {
        NORV_IPC_LOG_DEBUG("%s: work- %d state = %s", op, work->index, NorvIpc_GetStateStr(RECV));
        nng_ctx_recv(work->nng_ctx, work->aio);
        nng_aio_wait(work->aio);
        int rv = nng_aio_result(work->aio);
        if (rv != 0) {
            if (LoadState(work) == DEINIT) {
                break;
            }
            NORV_IPC_LOG_ERR("%s: nng_ctx_recv failed - %d (%s)", op, rv, nng_strerror(rv));
            if (rv == NNG_ECLOSED) {
                break;
            }
            ResetWork(work);
            continue;
        }
        if (!HandleAsyncRequest(work) || !MoveState(work, RECV, SEND)) {
            ResetWork(work);
            continue;
        }
        NORV_IPC_LOG_DEBUG("%s: Send async cmd %d response", op, (int)work->req_cmd);
        nng_aio_set_timeout(work->aio, NORV_IPC_ATOMIC_LOAD(&s_ipc.send_timeout_ms));
        nng_ctx_send(work->nng_ctx, work->aio);
        if (NorvIpc_SendPending(work->aio) && ParkWorkSend(work)) {
            /* the parking thread sees the answer out; the gate counts it until then */
            ResetWork(work);
            if (!MoveState(work, SEND, RECV)) {
                break;
            }
            continue;
        }
        nng_aio_wait(work->aio);
        nng_aio_set_timeout(work->aio, NNG_DURATION_DEFAULT);
        rv = nng_aio_result(work->aio);
        if (rv == 0) {
            NORV_IPC_LOG_DEBUG("%s: Send succeeded", op); /* the message is NNG's now */
        } else if (LoadState(work) != DEINIT) {
            NORV_IPC_LOG_ERR("%s: nng_ctx_send failed %d (%s)", op, rv, nng_strerror(rv));
        }
        ResetWork(work);
        if (!MoveState(work, SEND, RECV)) {
            break;
        }
    }
    ResetWork(work);
    return NULL;
}

static norv_statusCode_t NorvIpcSvc_InitAsyncWork(NorvIpcSvc_AsyncWork* work, uint8_t index) {
    static const char* const op = "NorvIpcSvc_InitAsyncWork";
    int rv = nng_aio_alloc(&work->aio, NULL, NULL);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed with nng_aio_alloc %d (%s)", op, rv, nng_strerror(rv));
        work->aio = NULL;
        return NORV_STATUS_ERROR;
    }
    rv = nng_ctx_open(&work->nng_ctx, s_ipc.async_sock);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed with nng_ctx_open %d (%s)", op, rv, nng_strerror(rv));
        nng_aio_free(work->aio);
        work->aio = NULL;
        return NORV_STATUS_ERROR;
    }
    work->ctx_open = true;
    work->index = index;
    work->swap_lock = (NorvIpc_Lock)NORV_IPC_LOCK_INITIALIZER;
    NORV_IPC_ATOMIC_STORE(&work->state, INIT);
    return NORV_STATUS_OK;
}

static norv_statusCode_t NorvIpcSvc_DeinitAsyncWork(NorvIpcSvc_AsyncWork* in_work) {
    static const char* const op = "NorvIpcSvc_DeinitAsyncWork";
    if (in_work == NULL) {
        NORV_IPC_LOG_ERR("%s: Invalid input parameter - in_work is NULL", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    NORV_IPC_ATOMIC_STORE(&in_work->state, DEINIT);
    NorvIpc_LockTake(&in_work->swap_lock);
    if (in_work->aio != NULL) {
        nng_aio_stop(in_work->aio); /* cancels the posted operation; later ones fail at once */
    }
    NorvIpc_LockGive(&in_work->swap_lock);
    if (in_work->thread_started) {
        NorvIpc_ThreadJoin(&in_work->thread); /* a handler in progress finishes first */
        in_work->thread_started = false;
    }
    ReleaseWorkMsg(in_work);
    free(in_work->resp_buf);
    in_work->resp_buf = NULL;
    if (in_work->ctx_open) {
        nng_ctx_close(in_work->nng_ctx);
        in_work->ctx_open = false;
    }
    if (in_work->aio != NULL) {
        nng_aio_free(in_work->aio);
        in_work->aio = NULL;
    }
    in_work->req_cmd = (NorvIpc_Command)0;
    in_work->resp_status = NORV_STATUS_OK;
    in_work->resp_buf_len = 0;
    in_work->index = 0;
    NORV_IPC_LOG_DEBUG("%s: Successfully deinitialized async work context", op);
    return NORV_STATUS_OK;
}

static void NorvIpcSvc_IpcDeinitAsync(void) {
    static const char* const op = "NorvIpcSvc_IpcDeinitAsync";
    NORV_IPC_LOG_INFO("%s: Starting async IPC service deinitialization", op);
    /* The listener goes while the workers still receive: a rep0 connection holding a request
     * that no context takes reads no further, so it would never notice its shutdown, and the
     * drain before the close would wait for it in vain. */
    if (SocketOpen(s_ipc.async_sock)) {
        NorvIpc_Unlisten(s_ipc.async_sock);
    }
    if (s_ipc.async_work != NULL) {
        for (int i = 0; i < s_ipc.async_parallel; ++i) {
            norv_statusCode_t status = NorvIpcSvc_DeinitAsyncWork(&s_ipc.async_work[i]);
            if (status != NORV_STATUS_OK) {
                NORV_IPC_LOG_ERR("%s: Failed to deinit work context %d - status %d", op, i, status);
            }
        }
        const size_t list_size = sizeof(NorvIpcSvc_AsyncWork) * s_ipc.async_parallel;
        nng_free(s_ipc.async_work, list_size);
        s_ipc.async_work = NULL;
        NORV_IPC_LOG_DEBUG("%s: Freed work list of size %zu bytes", op, list_size);
    }
    s_ipc.async_parallel = 1;
    if (SocketOpen(s_ipc.async_sock)) {
        int rv = NorvIpc_CloseSocket(s_ipc.async_sock);
        if (rv != 0) {
            NORV_IPC_LOG_ERR("%s: Failed to close async socket - %d (%s)", op, rv,
                             nng_strerror(rv));
        }
    }
    s_ipc.async_sock = (nng_socket)NNG_SOCKET_INITIALIZER;
    NORV_IPC_LOG_INFO("%s: Async IPC service deinitialization completed", op);
}

/* Closes the publish sockets (every open slot) and resets their handles. */
static void ClosePubSockets(const char* op, bool during_cleanup) {
    for (int j = 0; j < NORV_IPC_SVC_MAX_PUB_URLS; ++j) {
        if (SocketOpen(s_pub_sock[j])) {
            NorvIpc_Unlisten(s_pub_sock[j]);
            int rv = NorvIpc_CloseSocket(s_pub_sock[j]);
            if (rv != 0) {
                if (during_cleanup) {
                    NORV_IPC_LOG_ERR("%s: Failed to close pub socket %d during cleanup - %d (%s)",
                                     op, j, rv, nng_strerror(rv));
                } else {
                    NORV_IPC_LOG_ERR("%s: Failed to close pub socket %d - %d (%s)", op, j, rv,
                                     nng_strerror(rv));
                }
            }
        }
        s_pub_sock[j] = (nng_socket)NNG_SOCKET_INITIALIZER;
    }
}

static norv_statusCode_t NorvIpcSvc_IpcInitPub(void) {
    static const char* const op = "NorvIpcSvc_IpcInitPub";
    NORV_IPC_LOG_DEBUG("%s: Initializing IPC publish service", op);
    const NorvIpcSvc_Urls* urls = NORV_IPC_ATOMIC_LOAD(&g_ipc_urls);
    if (urls == NULL) {
        NORV_IPC_LOG_ERR("%s: IPC URL configuration is NULL", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    const int count = NORV_IPC_ATOMIC_LOAD(&g_num_pub_urls);
    if (count == 0 || count > NORV_IPC_SVC_MAX_PUB_URLS) {
        NORV_IPC_LOG_ERR("%s: Invalid number of pub URLs: %d (max: %d)", op, count,
                         NORV_IPC_SVC_MAX_PUB_URLS);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    for (int j = 0; j < count; ++j) {
        const char* url = urls->NORV_IPC_SVC_PUB_URL[j];
        bool ok = false;
        if (url[0] == '\0') {
            NORV_IPC_LOG_ERR("%s: Pub URL %d is NULL", op, j);
        } else {
            int rv = nng_pub0_open(&s_pub_sock[j]);
            if (rv != 0) {
                NORV_IPC_LOG_ERR("%s: Failed to open pub socket %d - %d (%s)", op, j, rv,
                                 nng_strerror(rv));
                s_pub_sock[j] = (nng_socket)NNG_SOCKET_INITIALIZER;
            } else if ((rv = NorvIpc_Listen(s_pub_sock[j], url, 0)) != 0) {
                NORV_IPC_LOG_ERR("%s: Failed to create listener for socket %d - %d (%s)", op, j, rv,
                                 nng_strerror(rv));
                NORV_IPC_LOG_URL_ERR(op, "listen on", url, rv);
                nng_close(s_pub_sock[j]);
                s_pub_sock[j] = (nng_socket)NNG_SOCKET_INITIALIZER;
            } else {
                NORV_IPC_LOG_DEBUG("%s: Successfully initialized pub socket %d with URL: %s", op, j,
                                   url);
                ok = true;
            }
        }
        if (!ok) {
            ClosePubSockets(op, true);
            return NORV_STATUS_ERROR;
        }
    }
    NORV_IPC_LOG_INFO("%s: Successfully initialized %d publish sockets", op, count);
    return NORV_STATUS_OK;
}

static void AsyncCleanup(void) {
    NorvIpcSvc_IpcDeinitAsync();
}

static norv_statusCode_t NorvIpcSvc_IpcInitAsync(void) {
    static const char* const op = "NorvIpcSvc_IpcInitAsync";
    NORV_IPC_LOG_DEBUG("%s: Initializing async IPC service", op);
    const NorvIpcSvc_Urls* urls = NORV_IPC_ATOMIC_LOAD(&g_ipc_urls);
    if (urls == NULL || urls->NORV_IPC_SVC_ASYNC_URL[0] == '\0') {
        NORV_IPC_LOG_ERR("%s: Invalid IPC URL configuration", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    int rv = nng_rep0_open(&s_ipc.async_sock);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed to open async socket - %d (%s)", op, rv, nng_strerror(rv));
        s_ipc.async_sock = (nng_socket)NNG_SOCKET_INITIALIZER;
        return NORV_STATUS_ERROR;
    }
    rv = ListenReply(s_ipc.async_sock, urls->NORV_IPC_SVC_ASYNC_URL);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed to create listener - %d (%s)", op, rv, nng_strerror(rv));
        NORV_IPC_LOG_URL_ERR(op, "listen on", urls->NORV_IPC_SVC_ASYNC_URL, rv);
        AsyncCleanup();
        return NORV_STATUS_ERROR;
    }
    const size_t list_size = sizeof(NorvIpcSvc_AsyncWork) * s_ipc.async_parallel;
    s_ipc.async_work = (NorvIpcSvc_AsyncWork*)nng_alloc(list_size);
    if (s_ipc.async_work == NULL) {
        NORV_IPC_LOG_ERR("%s: Failed to allocate work list", op);
        AsyncCleanup();
        return NORV_STATUS_NO_MEMORY;
    }
    memset(s_ipc.async_work, 0, list_size);
    for (int i = 0; i < s_ipc.async_parallel; ++i) {
        if (NorvIpcSvc_InitAsyncWork(&s_ipc.async_work[i], (uint8_t)i) != NORV_STATUS_OK) {
            NORV_IPC_LOG_ERR("%s: Failed to initialize work context %d", op, i);
            AsyncCleanup();
            return NORV_STATUS_ERROR;
        }
    }
    for (int i = 0; i < s_ipc.async_parallel; ++i) {
        NorvIpcSvc_AsyncWork* work = &s_ipc.async_work[i];
        rv = NorvIpc_ThreadStart(&work->thread, NorvIpcSvc_AsyncWorker, work);
        if (rv != 0) {
            NORV_IPC_LOG_ERR("%s: Failed to initialize work context %d", op, i);
            AsyncCleanup();
            return NORV_STATUS_ERROR;
        }
        work->thread_started = true;
    }
    NORV_IPC_LOG_INFO("%s: Async IPC service initialized successfully with %d workers", op,
                      s_ipc.async_parallel);
    return NORV_STATUS_OK;
}

norv_statusCode_t NorvIpcSvc_IpcOpen(NorvIpcSvc_CommandHandler cmd_handler,
                                     uint8_t async_parallel) {
    static const char* const op = "NorvIpcSvc_IpcInit";
    NORV_IPC_LOG_DEBUG("%s: Starting IPC service initialization", op);
    if (cmd_handler == NULL) {
        NORV_IPC_LOG_ERR("%s: Invalid command handler (NULL)", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    if (NorvIpcSvc_CheckUrls(op, false) != NORV_STATUS_OK) {
        return NORV_STATUS_INVALID_PARAMETER;
    }
    s_ipc.cmd_handler = cmd_handler;
    if (async_parallel != 0) {
        s_ipc.async_parallel = async_parallel;
    }

    norv_statusCode_t status = NorvIpcSvc_IpcInitPub();
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("%s: Failed to initialize publish service - %d", op, status);
        return status;
    }

    status = NorvIpcSvc_IpcInitAsync();
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("%s: Failed to initialize async service - %d", op, status);
        ClosePubSockets(op, false);
        return NORV_STATUS_ERROR;
    }

    NorvIpc_LockTake(&s_ipc.sync_loop.lock);
    s_ipc.sync_loop.stopping = false; /* set by the last teardown; this socket may be served */
    NorvIpc_LockGive(&s_ipc.sync_loop.lock);
    bool ok = false;
    int rv = nng_rep0_open(&s_ipc.sync_sock);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed to open sync socket - %d (%s)", op, rv, nng_strerror(rv));
        s_ipc.sync_sock = (nng_socket)NNG_SOCKET_INITIALIZER;
    } else if (g_ipc_urls->NORV_IPC_SVC_SYNC_URL[0] == '\0') {
        NORV_IPC_LOG_ERR("%s: Invalid sync URL configuration", op);
    } else {
        rv = ListenReply(s_ipc.sync_sock, g_ipc_urls->NORV_IPC_SVC_SYNC_URL);
        if (rv != 0) {
            NORV_IPC_LOG_ERR("%s: Failed to create sync listener - %d (%s)", op, rv,
                             nng_strerror(rv));
            NORV_IPC_LOG_URL_ERR(op, "listen on", g_ipc_urls->NORV_IPC_SVC_SYNC_URL, rv);
        } else {
            ok = true;
        }
    }
    if (!ok) {
        if (SocketOpen(s_ipc.sync_sock)) {
            nng_close(s_ipc.sync_sock);
        }
        s_ipc.sync_sock = (nng_socket)NNG_SOCKET_INITIALIZER;
        NorvIpcSvc_IpcDeinitAsync();
        ClosePubSockets(op, false);
        return NORV_STATUS_ERROR;
    }

    NORV_IPC_LOG_INFO("%s: IPC service initialization completed successfully", op);
    return NORV_STATUS_OK;
}

norv_statusCode_t NorvIpcSvc_IpcInit(NorvIpcSvc_CommandHandler cmd_handler,
                                     uint8_t async_parallel) {
    const norv_statusCode_t status = NorvIpcSvc_IpcOpen(cmd_handler, async_parallel);
    if (status == NORV_STATUS_OK) {
        GateSet(true); /* a host driving the transport itself: the workers serve at once */
    }
    return status;
}

/* True when an operation of the synchronous loop failed because teardown closed its socket or
 * stopped its aio. */
static bool EndedByTeardown(int rv) {
    return (rv == NNG_ECLOSED || rv == NNG_ECANCELED) && !GateOpen();
}

/* The loop's own context on the synchronous socket and the aio it waits on; both are replaced
 * when an answer is parked. */
typedef struct {
    nng_ctx ctx;
    nng_aio* aio;
} SyncPair;

/* A receive and a send through the loop's aio, which teardown can stop. The receive waits as
 * long as it takes; the send for the send time-out. On a failed send the message is still the
 * caller's. */
static int SyncRecv(SyncPair* pair, nng_msg** msg) {
    nng_aio_set_timeout(pair->aio, NNG_DURATION_INFINITE);
    nng_ctx_recv(pair->ctx, pair->aio);
    nng_aio_wait(pair->aio);
    const int rv = nng_aio_result(pair->aio);
    *msg = rv == 0 ? nng_aio_get_msg(pair->aio) : NULL;
    nng_aio_set_msg(pair->aio, NULL);
    return rv;
}

/* Hands the loop's pending send to the parking thread and gives the loop a fresh context and
 * aio, published for teardown in their place; false when none can be had. */
static bool ParkSyncSend(nng_socket sock, SyncPair* pair, nng_pipe to, bool answer_owed) {
    SyncPair fresh;
    if (!FreshPair(sock, &fresh.ctx, &fresh.aio)) {
        return false;
    }
    const SyncPair parked = *pair;
    NorvIpc_LockTake(&s_ipc.sync_loop.lock);
    *pair = fresh;
    s_ipc.sync_loop.aio = fresh.aio;
    if (s_ipc.sync_loop.stopping) {
        nng_aio_stop(fresh.aio);
    }
    NorvIpc_LockGive(&s_ipc.sync_loop.lock);
    if (!NorvIpc_ParkSend(parked.ctx, parked.aio, to, true, answer_owed ? GateAnswered : NULL)) {
        NorvIpc_LockTake(&s_ipc.sync_loop.lock);
        *pair = parked;
        s_ipc.sync_loop.aio = parked.aio;
        NorvIpc_LockGive(&s_ipc.sync_loop.lock);
        nng_ctx_close(fresh.ctx);
        nng_aio_free(fresh.aio);
        return false;
    }
    return true;
}

#define SYNC_SEND_PARKED (-1)

/* 0 when sent, SYNC_SEND_PARKED when parked (the message and, if answer_owed, the gate's count went
 * with it), else NNG's error (the message is still the caller's). */
static int SyncSend(nng_socket sock, SyncPair* pair, nng_msg* msg, nng_pipe to, bool answer_owed) {
    nng_aio_set_timeout(pair->aio, NORV_IPC_ATOMIC_LOAD(&s_ipc.send_timeout_ms));
    nng_aio_set_msg(pair->aio, msg);
    nng_ctx_send(pair->ctx, pair->aio);
    if (NorvIpc_SendPending(pair->aio) && ParkSyncSend(sock, pair, to, answer_owed)) {
        return SYNC_SEND_PARKED;
    }
    nng_aio_wait(pair->aio);
    nng_aio_set_msg(pair->aio, NULL);
    return nng_aio_result(pair->aio);
}

/* One synchronous request: receive, check, dispatch, answer. Returns the dispatcher's status, or
 * NORV_STATUS_ERROR when the request could not be served; *socket_gone tells that the receive
 * itself failed (the socket was closed, or teardown stopped the aio), which is what ends the
 * loop. That end by teardown is the loop's ordinary one: NORV_STATUS_OK, and no error logged. */
static norv_statusCode_t NorvIpcSvc_IpcHandleSync(nng_socket sock, SyncPair* pair,
                                                  bool* socket_gone) {
    static const char* const op = "NorvIpcSvc_IpcHandleSync";
    NORV_IPC_LOG_DEBUG("%s: Waiting for sync IPC message", op);
    nng_msg* msg = NULL;
    int rv = SyncRecv(pair, &msg);
    if (rv != 0) {
        *socket_gone = true;
        if (EndedByTeardown(rv)) {
            NORV_IPC_LOG_INFO("%s: Socket closed by teardown", op);
            return NORV_STATUS_OK;
        }
        NORV_IPC_LOG_ERR("%s: Failed to receive message - %d (%s)", op, rv, nng_strerror(rv));
        return NORV_STATUS_ERROR;
    }

    norv_statusCode_t status = NORV_STATUS_ERROR;
    uint32_t resp_len = 0;
    uint8_t* resp_buf = NULL;
    bool answer_owed = false;
    NorvIpc_PipeServing(SYNC_SERVING_SLOT, (uint32_t)nng_pipe_id(nng_msg_get_pipe(msg)));
    const size_t size = nng_msg_len(msg);
    NorvIpc_Record req;
    /* An empty request has no buffer, as when NNG copied requests out for us. */
    const NorvIpc_RecordCheck check =
        NorvIpc_DecodeIpcRequest(size != 0 ? nng_msg_body(msg) : NULL, size, &req);
    if (check != NORV_IPC_RECORD_OK) {
        LogRefusedRequest(op, true, check, size, &req);
        goto done;
    }
    if (s_ipc.cmd_handler == NULL) {
        NORV_IPC_LOG_ERR("%s: Command handler not initialized", op);
        goto done;
    }
    NORV_IPC_LOG_DEBUG("%s: Processing sync command %d", op, (int)req.id);
    const norv_statusCode_t handler_status =
        Dispatch(&req, nng_msg_get_pipe(msg), &resp_len, &resp_buf, &answer_owed);
    if (!BuildResponse(op, msg, req.id, handler_status, resp_buf, resp_len)) {
        goto done;
    }
    NORV_IPC_LOG_DEBUG("%s: Sending sync response for command %d, status %d", op, (int)req.id,
                       handler_status);
    rv = SyncSend(sock, pair, msg, nng_msg_get_pipe(msg), answer_owed);
    if (rv == SYNC_SEND_PARKED) { /* the parking thread sees it out */
        msg = NULL;
        answer_owed = false;
        status = handler_status;
        goto done;
    }
    if (!answer_owed && EndedByTeardown(rv)) {
        /* An answer to a request refused while stopping, overtaken by the socket's close: the
         * next receive ends the loop as usual. */
        NORV_IPC_LOG_DEBUG("%s: Answer dropped, socket closed by teardown", op);
        goto done;
    }
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed to send response - %d (%s)", op, rv, nng_strerror(rv));
        goto done;
    }
    msg = NULL; /* NNG's now */
    status = handler_status;

done:
    NorvIpc_PipeServing(SYNC_SERVING_SLOT, 0);
    if (answer_owed) {
        GateAnswered();
    }
    if (msg != NULL) {
        nng_msg_free(msg);
    }
    free(resp_buf);
    return status;
}

static void SyncLoopBegin(void) {
    NorvIpc_LockTake(&s_ipc.sync_loop.lock);
    s_ipc.sync_loop.active = true;
    s_ipc.sync_loop.thread_known = false;
    NorvIpc_LockGive(&s_ipc.sync_loop.lock);
}

static void SyncLoopEnd(void) {
    NorvIpc_LockTake(&s_ipc.sync_loop.lock);
    s_ipc.sync_loop.active = false;
    s_ipc.sync_loop.thread_known = false;
    NorvIpc_CondBroadcast(&s_ipc.sync_loop.done);
    NorvIpc_LockGive(&s_ipc.sync_loop.lock);
}

/* Serves synchronous requests until the socket is gone or teardown stops the loop's aio (or, on
 * the dedicated thread, until the run flag is cleared). A malformed request or a failing handler
 * does not end it. */
static norv_statusCode_t RunSyncLoop(const NorvIpc_ThreadInfo* run_flag) {
    static const char* const op = "NorvIpcSvc_IpcHandleSync";
    /* Teardown resets the handle only after this loop has ended, so one read is enough. */
    const nng_socket sock = s_ipc.sync_sock;
    SyncPair pair;
    int rv = nng_aio_alloc(&pair.aio, NULL, NULL);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed with nng_aio_alloc %d (%s)", op, rv, nng_strerror(rv));
        return NORV_STATUS_NO_MEMORY;
    }
    /* A context of its own, so that an answer left to the parking thread does not stand in the
     * way of the next request's. A socket already closed fails here and in the receive alike. */
    rv = nng_ctx_open(&pair.ctx, sock);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed with nng_ctx_open %d (%s)", op, rv, nng_strerror(rv));
        nng_aio_free(pair.aio);
        return EndedByTeardown(rv) ? NORV_STATUS_OK : NORV_STATUS_ERROR;
    }
    NorvIpc_LockTake(&s_ipc.sync_loop.lock);
    s_ipc.sync_loop.thread = NorvIpc_ThreadSelf();
    s_ipc.sync_loop.thread_known = true;
    s_ipc.sync_loop.aio = pair.aio;
    if (s_ipc.sync_loop.stopping) {
        nng_aio_stop(pair.aio); /* teardown came first: the first receive ends the loop */
    }
    NorvIpc_LockGive(&s_ipc.sync_loop.lock);

    norv_statusCode_t status = NORV_STATUS_OK;
    while (run_flag == NULL || NORV_IPC_ATOMIC_LOAD(&run_flag->is_running)) {
        bool socket_gone = false;
        status = NorvIpcSvc_IpcHandleSync(sock, &pair, &socket_gone);
        if (socket_gone) {
            break;
        }
    }

    NorvIpc_LockTake(&s_ipc.sync_loop.lock);
    s_ipc.sync_loop.aio = NULL;
    NorvIpc_LockGive(&s_ipc.sync_loop.lock);
    nng_ctx_close(pair.ctx);
    nng_aio_free(pair.aio);
    return status;
}

static void* NorvIpcSvc_IpcHandleSyncThread(void* arg) {
    static const char* const op = "NorvIpcSvc_IpcHandleSyncThread";
    NorvIpc_ThreadInfo* thread_info = (NorvIpc_ThreadInfo*)arg;
    if (thread_info == NULL) {
        NORV_IPC_LOG_ERR("%s: Invalid argument - thread info is NULL", op);
        SyncLoopEnd();
        return NULL;
    }
    NORV_IPC_LOG_INFO("%s: Sync IPC thread starting", op);
    norv_statusCode_t status = RunSyncLoop(thread_info);
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("%s: NorvIpcSvc_IpcHandleSync failed with status %d", op, status);
    }
    NORV_IPC_LOG_INFO("%s: Sync IPC thread exiting", op);
    SyncLoopEnd(); /* the record may be cleared from here on: touch it no more */
    return NULL;
}

norv_statusCode_t NorvIpcSvc_IpcStart(bool use_main_thread) {
    static const char* const op = "NorvIpcSvc_IpcStart";
    NORV_IPC_LOG_INFO("%s: Starting IPC service (mode: %s)", op,
                      use_main_thread ? "main thread" : "dedicated thread");
    if (s_ipc.cmd_handler == NULL) {
        NORV_IPC_LOG_ERR("%s: Service not properly initialized - command handler is NULL", op);
        return NORV_STATUS_UNINITIALIZED;
    }
    if (use_main_thread) {
        NORV_IPC_LOG_INFO("%s: Running sync IPC loop in main thread", op);
        SyncLoopBegin();
        norv_statusCode_t status = RunSyncLoop(NULL);
        if (status == NORV_STATUS_OK) {
            status = NORV_STATUS_ERROR; /* the loop only ends when the socket is gone */
        }
        NORV_IPC_LOG_ERR("%s: NorvIpcSvc_IpcHandleSync failed with status %d", op, status);
        SyncLoopEnd();
        return status;
    }

    NORV_IPC_LOG_INFO("%s: Creating dedicated thread for sync IPC", op);
    if (NORV_IPC_ATOMIC_LOAD(&s_ipc.sync_thread.is_running)) {
        NORV_IPC_LOG_ERR("%s: IPC thread already running", op);
        return NORV_STATUS_ALREADY_EXISTS;
    }
    SyncLoopBegin();
    norv_statusCode_t status =
        NorvIpc_CreateThread(NorvIpcSvc_IpcHandleSyncThread, &s_ipc.sync_thread);
    if (status != NORV_STATUS_OK) {
        NORV_IPC_LOG_ERR("%s: Failed to create IPC thread, status: %d", op, status);
        SyncLoopEnd();
        return status;
    }
    NORV_IPC_LOG_INFO("%s: IPC thread created successfully\n", op);
    return NORV_STATUS_OK;
}

/* Ends the synchronous loop's wait in NNG: its receive (or send) fails at once, and so does every
 * later one. Closing the socket ends it too, but only once NNG has finished the close. */
static void StopSyncLoop(void) {
    NorvIpc_LockTake(&s_ipc.sync_loop.lock);
    s_ipc.sync_loop.stopping = true;
    if (s_ipc.sync_loop.aio != NULL) {
        nng_aio_stop(s_ipc.sync_loop.aio);
    }
    NorvIpc_LockGive(&s_ipc.sync_loop.lock);
}

/* Waits until no synchronous loop runs, unless called from that loop itself (a handler calling
 * teardown), which would wait for ever. */
static void WaitForSyncLoop(void) {
    NorvIpc_LockTake(&s_ipc.sync_loop.lock);
    while (s_ipc.sync_loop.active &&
           !(s_ipc.sync_loop.thread_known && NorvIpc_ThreadIsSelf(s_ipc.sync_loop.thread))) {
        NorvIpc_CondWait(&s_ipc.sync_loop.done, &s_ipc.sync_loop.lock);
    }
    NorvIpc_LockGive(&s_ipc.sync_loop.lock);
}

void NorvIpcSvc_IpcDeinit(void) {
    static const char* const op = "NorvIpcSvc_IpcDeinit";
    NORV_IPC_LOG_INFO("%s: Starting IPC service deinitialization", op);
    GateSet(false);
    if (SocketOpen(s_ipc.sync_sock)) {
        NorvIpc_Unlisten(s_ipc.sync_sock);
        /* a loop blocked in its receive now fails and ends */
        int rv = NorvIpc_CloseSocket(s_ipc.sync_sock);
        if (rv != 0) {
            NORV_IPC_LOG_ERR("%s: Failed to close sync socket - %d (%s)", op, rv, nng_strerror(rv));
        }
    }
    StopSyncLoop(); /* also when the close was left to NNG and the receive still waits */
    WaitForSyncLoop();
    s_ipc.sync_sock = (nng_socket)NNG_SOCKET_INITIALIZER;

    ClosePubSockets(op, false);
    NorvIpcSvc_IpcDeinitAsync();
    NorvIpc_ParkFlush(); /* answers still waiting for peers that did not read */

    s_ipc.cmd_handler = NULL;
    s_ipc.sync_thread.thread_hdl = NULL;
    s_ipc.sync_thread.start_arg = NULL;
    NORV_IPC_ATOMIC_STORE(&s_ipc.sync_thread.is_running, false);
    NORV_IPC_LOG_INFO("%s: IPC service deinitialization completed", op);
}

/* Checks a publish call; false (logged) when nothing may go to the publish socket. */
static bool PublishAllowed(const uint8_t* data, uint32_t data_len, uint8_t pub_sock_idx) {
    static const char* const op = "NorvIpcSvc_IpcPublishEvent";
    const int count = NORV_IPC_ATOMIC_LOAD(&g_num_pub_urls);
    if (pub_sock_idx >= count || pub_sock_idx >= NORV_IPC_SVC_MAX_PUB_URLS) {
        NORV_IPC_LOG_ERR("%s: Invalid publish socket index %d (max: %d)", op, pub_sock_idx,
                         count - 1);
        return false;
    }
    if (data_len != 0 && data == NULL) {
        NORV_IPC_LOG_ERR("%s: Data pointer is NULL but length is %u", op, data_len);
        return false;
    }
    return true;
}

bool NorvIpcSvc_IpcSendEvent(nng_msg* event, uint8_t pub_sock_idx) {
    static const char* const op = "NorvIpcSvc_IpcPublishEvent";
    const NorvIpc_IpcEvent* header = (const NorvIpc_IpcEvent*)nng_msg_body(event);
    const int event_id = header->event_id;
    const size_t record_size = nng_msg_len(event);
    NORV_IPC_LOG_DEBUG("%s: Publishing event %d on socket %d", op, event_id, pub_sock_idx);
    const int rv = nng_sendmsg(s_pub_sock[pub_sock_idx], event, 0);
    if (rv != 0) {
        NORV_IPC_LOG_ERR("%s: Failed to publish event %d (error: %d - %s)", op, event_id, rv,
                         nng_strerror(rv));
        nng_msg_free(event);
        return false;
    }
    NORV_IPC_LOG_DEBUG("%s: Successfully published event %d (size: %u bytes)", op, event_id,
                       (unsigned)record_size);
    return true;
}

void NorvIpcSvc_IpcPublishEvent(NorvIpc_EventId event_id, const uint8_t* data, uint32_t data_len,
                                uint8_t pub_sock_idx) {
    if (!PublishAllowed(data, data_len, pub_sock_idx)) {
        return;
    }
    nng_msg* event = NorvIpc_BuildEventMsg(event_id, data, data_len);
    if (event == NULL) {
        NORV_IPC_LOG_ERR("%s: Failed to build event message", "NorvIpcSvc_IpcPublishEvent");
        return;
    }
    (void)NorvIpcSvc_IpcSendEvent(event, pub_sock_idx);
}

void NorvIpcSvc_PublishEvent(NorvIpc_EventId event_id, const uint8_t* data, uint32_t data_len,
                             uint8_t pub_sock_idx) {
    NORV_IPC_LOG_DEBUG("%s\n", "NorvIpcSvc_PublishEvent");
    /* One record for both: the bus gets a duplicate of the very bytes the subscribers get. */
    nng_msg* event = NorvIpc_BuildEventMsg(event_id, data, data_len);
    if (event == NULL) {
        NORV_IPC_LOG_ERR("%s: Failed to build event message", "NorvIpcSvc_IpcPublishEvent");
        return;
    }
    /* With nobody on the bus, the bus's copy would only be made to be dropped. */
    const bool to_bus = NorvIpcSvc_InprocBusConnected();
    nng_msg* for_bus = to_bus ? event : NULL;
    if (PublishAllowed(data, data_len, pub_sock_idx)) {
        if (to_bus && nng_msg_dup(&for_bus, event) != 0) {
            for_bus = NULL;
            NORV_IPC_LOG_ERR("%s event built NULL\n", "NorvIpcSvc_InprocPublishEvent");
        }
        (void)NorvIpcSvc_IpcSendEvent(event, pub_sock_idx);
    } else if (!to_bus) {
        nng_msg_free(event);
    }
    NORV_IPC_LOG_DEBUG("%s event %d\n", "NorvIpcSvc_InprocPublishEvent", (int)event_id);
    if (for_bus != NULL) {
        NorvIpcSvc_InprocSendEvent(for_bus);
    }
}
