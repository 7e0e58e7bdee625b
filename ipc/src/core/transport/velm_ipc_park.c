/*
 * velm_ipc_park.c - owns the parked answers and the thread that waits for them (see
 * internal/velm_ipc_park.h).
 *
 * Locking: s_park.lock guards the list, the thread's flags and the ring of connections already
 * reported. Only the parking thread takes entries off the list and frees them; a flush only cancels
 * their sends, under the lock, so it never touches a freed entry. Nothing is logged, waited for
 * in NNG or closed with the lock held.
 */
#include <stdlib.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_park.h"
#include "internal/velm_ipc_platform.h"

/* How long a flush waits for NNG to end the cancelled sends. */
#define PARK_FLUSH_MS 1000
/* Connections recently reported, so that each gets one line whichever of its answers fails
 * first. */
#define PARK_CLOSED_RING 16

typedef struct ParkedSend_t {
    struct ParkedSend_t* next;
    nng_ctx ctx;
    nng_aio* aio;
    nng_pipe to;
    int64_t parked_ms; /* NorvIpc_NowMs() when it was handed over */
    bool sync;
    void (*done)(void);
} ParkedSend;

static struct {
    NorvIpc_Lock lock;
    NorvIpc_Cond changed;
    ParkedSend* head;
    ParkedSend* tail;
    NorvIpc_Thread thread;
    bool running;   /* the thread has been started and has not ended */
    bool stopping;  /* a flush asked the thread to end once the list is empty */
    bool abandoned; /* a flush gave up waiting: the thread detaches itself when it ends */
    uint32_t reported[PARK_CLOSED_RING];
    unsigned next_reported;
} s_park = {.lock = NORV_IPC_LOCK_INITIALIZER, .changed = NORV_IPC_COND_INITIALIZER};

bool NorvIpc_SendPending(nng_aio* aio) {
    return nng_aio_result(aio) == 0 && nng_aio_count(aio) == 0;
}

/* True the first time for a connection: the caller says what its peer does. Called with the
 * lock held. */
static bool FirstReport(nng_pipe pipe) {
    const uint32_t id = (uint32_t)nng_pipe_id(pipe);
    for (unsigned i = 0; i < PARK_CLOSED_RING; ++i) {
        if (s_park.reported[i] == id) {
            return false;
        }
    }
    s_park.reported[s_park.next_reported++ % PARK_CLOSED_RING] = id;
    return true;
}

static void LogFailedSend(bool sync, int rv) {
    if (sync) {
        NORV_IPC_LOG_ERR("%s: Failed to send response - %d (%s)", "NorvIpcSvc_IpcHandleSync", rv,
                         nng_strerror(rv));
    } else {
        NORV_IPC_LOG_ERR("%s: nng_ctx_send failed %d (%s)", "NorvIpcSvc_AsyncCb", rv,
                         nng_strerror(rv));
    }
}

/* Ends one parked send: the message if NNG did not take it, the connection if its peer did not
 * take the answer within the send time-out, then the context, the aio and the entry. */
static void Finish(ParkedSend* e) {
    const int rv = nng_aio_result(e->aio);
    if (rv != 0) {
        nng_msg* msg = nng_aio_get_msg(e->aio);
        if (msg != NULL) {
            nng_aio_set_msg(e->aio, NULL);
            nng_msg_free(msg);
        }
    }
    /* Closed or cancelled: the socket is going, the send with it. */
    const bool failed = rv != 0 && rv != NNG_ECLOSED && rv != NNG_ECANCELED;
    NorvIpc_LockTake(&s_park.lock);
    const bool first = failed && FirstReport(e->to);
    NorvIpc_LockGive(&s_park.lock);
    if (first) {
        LogFailedSend(e->sync, rv);
    }
    if (rv == NNG_ETIMEDOUT) {
        /* Also ends the write NNG still has in progress there and the answers queued after it
         * (a pipe already gone is no error). */
        nng_pipe_close(e->to);
    }
    nng_ctx_close(e->ctx);
    nng_aio_free(e->aio);
    if (e->done != NULL) {
        e->done();
    }
    free(e);
}

static void* ParkThread(void* arg) {
    (void)arg;
    NorvIpc_LockTake(&s_park.lock);
    for (;;) {
        while (s_park.head == NULL && !s_park.stopping) {
            NorvIpc_CondWait(&s_park.changed, &s_park.lock);
        }
        ParkedSend* e = s_park.head;
        if (e == NULL) {
            break;
        }
        NorvIpc_LockGive(&s_park.lock);
        /* Sends all have one time-out, so the oldest ends first; one that ends earlier (its
         * connection closed) waits here a little longer to be freed. */
        nng_aio_wait(e->aio);
        NorvIpc_LockTake(&s_park.lock);
        s_park.head = e->next;
        if (s_park.head == NULL) {
            s_park.tail = NULL;
        }
        NorvIpc_LockGive(&s_park.lock);
        Finish(e);
        NorvIpc_LockTake(&s_park.lock);
    }
    s_park.running = false;
    const bool detach = s_park.abandoned;
    if (detach) {
        s_park.abandoned = false;
        s_park.stopping = false;
    }
    NorvIpc_CondBroadcast(&s_park.changed);
    NorvIpc_LockGive(&s_park.lock);
    if (detach) {
        NorvIpc_ThreadDetach(NorvIpc_ThreadSelf());
    }
    return NULL;
}

bool NorvIpc_ParkSend(nng_ctx ctx, nng_aio* aio, nng_pipe to, bool sync, void (*done)(void)) {
    ParkedSend* e = (ParkedSend*)malloc(sizeof(*e));
    if (e == NULL) {
        return false;
    }
    const int64_t now = NorvIpc_NowMs();
    *e = (ParkedSend){
        .ctx = ctx, .aio = aio, .to = to, .parked_ms = now, .sync = sync, .done = done};
    unsigned waiting = 0;
    int64_t oldest_ms = now;
    NorvIpc_LockTake(&s_park.lock);
    if (!s_park.running) {
        if (NorvIpc_ThreadStart(&s_park.thread, ParkThread, NULL) != 0) {
            NorvIpc_LockGive(&s_park.lock);
            free(e);
            return false;
        }
        s_park.running = true;
    }
    /* Only sends still under way count: one that ended stays listed until the thread gets to it,
     * behind a stuck one of another connection perhaps. */
    for (const ParkedSend* p = s_park.head; p != NULL; p = p->next) {
        if (nng_pipe_id(p->to) == nng_pipe_id(to) && NorvIpc_SendPending(p->aio)) {
            oldest_ms = waiting++ == 0 ? p->parked_ms : oldest_ms;
        }
    }
    if (s_park.tail != NULL) {
        s_park.tail->next = e;
    } else {
        s_park.head = e;
    }
    s_park.tail = e;
    /* A peer that reads keeps its answers moving, however many of its requests are in flight; one
     * that does not leaves its oldest answer where it was. */
    const bool stuck = now - oldest_ms >= NORV_IPC_PARK_STUCK_MS;
    const bool drop =
        waiting >= NORV_IPC_PARK_PER_PIPE_MAX || (waiting >= NORV_IPC_PARK_PER_PIPE && stuck);
    const bool report = drop && FirstReport(to);
    if (drop) {
        /* Only dropped: the connection is closed at its first answer's time-out, from the parking
         * thread. Closed here, in the middle of its requests, NNG 1.5.2 was seen never to free
         * the connection. */
        nng_aio_cancel(aio); /* the parking thread frees it at its turn */
    }
    NorvIpc_CondBroadcast(&s_park.changed);
    NorvIpc_LockGive(&s_park.lock);
    if (report) {
        NORV_IPC_LOG_ERR("%s: Connection %d does not read its answers; dropping those over %u",
                         sync ? "NorvIpcSvc_IpcHandleSync" : "NorvIpcSvc_AsyncCb", nng_pipe_id(to),
                         NORV_IPC_PARK_PER_PIPE);
    }
    return true;
}

void NorvIpc_ParkFlush(void) {
    bool join = false;
    bool left_to_nng = false;
    NorvIpc_LockTake(&s_park.lock);
    if (s_park.running) {
        s_park.stopping = true;
        for (ParkedSend* p = s_park.head; p != NULL; p = p->next) {
            nng_aio_cancel(p->aio);
        }
        NorvIpc_CondBroadcast(&s_park.changed);
        const int64_t deadline = NorvIpc_NowMs() + PARK_FLUSH_MS;
        int64_t left = PARK_FLUSH_MS;
        while (s_park.running && left > 0) {
            NorvIpc_CondWaitMs(&s_park.changed, &s_park.lock, (int)left);
            left = deadline - NorvIpc_NowMs();
        }
        join = !s_park.running;
        if (join) {
            s_park.stopping = false;
        } else {
            s_park.abandoned = true;
            left_to_nng = true;
        }
    }
    NorvIpc_LockGive(&s_park.lock);
    if (join) {
        NorvIpc_ThreadJoin(&s_park.thread);
    } else if (left_to_nng) {
        NORV_IPC_LOG_ERR("%s: NNG did not end the answers still waiting; left to it",
                         "NorvIpc_Park");
    }
}
