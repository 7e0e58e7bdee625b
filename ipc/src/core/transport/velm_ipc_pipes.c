/*
 * velm_ipc_pipes.c - connection counts kept from NNG's pipe events, their fair share between
 * users, and the connections being served (see internal/velm_ipc_pipes.h).
 *
 * Locking: s_pipes_lock guards every record's socket id, pipe list, sequence and flags; NNG's
 * threads take it for a moment per pipe event, never while logging. open and added are also
 * written under it but read without it (atomically) by whoever watches the count. s_serving is
 * written by the request loops and read by arrivals, atomically, without the lock.
 */
#include <inttypes.h>
#include <stdlib.h>
#include <unistd.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_pipes.h"
#include "internal/velm_ipc_platform.h"

static NorvIpc_Lock s_pipes_lock = NORV_IPC_LOCK_INITIALIZER;

/* The connection each request loop is serving a request of; 0 for none. */
static uint32_t s_serving[NORV_IPC_SERVING_SLOTS];

void NorvIpc_PipeServing(unsigned slot, uint32_t pipe_id) {
    if (slot < NORV_IPC_SERVING_SLOTS) {
        NORV_IPC_ATOMIC_STORE(&s_serving[slot], pipe_id);
    }
}

static bool Serving(uint32_t pipe_id) {
    for (unsigned i = 0; i < NORV_IPC_SERVING_SLOTS; ++i) {
        if (NORV_IPC_ATOMIC_LOAD(&s_serving[i]) == pipe_id) {
            return true;
        }
    }
    return false;
}

/* Root and the service's own user are never asked to make room. */
static bool Exempt(int64_t uid) {
    return uid == 0 || uid == (int64_t)geteuid();
}

void NorvIpc_PipeCountReset(NorvIpc_PipeCount* count, int sock_id) {
    NorvIpc_LockTake(&s_pipes_lock);
    count->sock_id = sock_id;
    count->full = false;
    NORV_IPC_ATOMIC_STORE(&count->open, 0u);
    NorvIpc_LockGive(&s_pipes_lock);
}

/* Makes room for one more pipe in the list; false when memory runs out. */
static bool Grow(NorvIpc_PipeCount* count) {
    if (count->open < count->room) {
        return true;
    }
    const unsigned room = count->room != 0 ? 2u * count->room : 32u;
    NorvIpc_CountedPipe* ids = (NorvIpc_CountedPipe*)realloc(count->ids, room * sizeof(*ids));
    if (ids == NULL) {
        return false;
    }
    count->ids = ids;
    count->room = room;
    return true;
}

/* Takes pipe_id off the list; false when it was not counted. */
static bool Remove(NorvIpc_PipeCount* count, uint32_t pipe_id) {
    for (unsigned i = 0; i < count->open; ++i) {
        if (count->ids[i].id == pipe_id) {
            count->ids[i] = count->ids[count->open - 1];
            NORV_IPC_ATOMIC_STORE(&count->open, count->open - 1);
            return true;
        }
    }
    return false;
}

/* How many counted pipes uid holds. */
static unsigned Held(const NorvIpc_PipeCount* count, int64_t uid) {
    unsigned n = 0;
    for (unsigned i = 0; i < count->open; ++i) {
        n += count->ids[i].uid == uid;
    }
    return n;
}

/* The counted pipe to close so that a newcomer of uid gets in; false when uid has its share
 * already. The user holding the most (root and the service's own user aside) gives up its oldest
 * pipe that is not being served. O(open^2), only at the cap, with open at most the cap. */
static bool ChooseEviction(const NorvIpc_PipeCount* count, int64_t uid, unsigned* victim,
                           int64_t* victim_uid, unsigned* victim_held) {
    const unsigned mine = Exempt(uid) ? 0 : Held(count, uid);
    unsigned most = 0;
    int64_t greediest = -1;
    for (unsigned i = 0; i < count->open; ++i) {
        const int64_t u = count->ids[i].uid;
        if (Exempt(u) || u == uid) {
            continue;
        }
        const unsigned held = Held(count, u);
        if (held > most) {
            most = held;
            greediest = u;
        }
    }
    /* At least two apart: taking one from the greediest must not simply turn the tables. */
    if (most == 0 || (!Exempt(uid) && mine + 1 >= most)) {
        return false;
    }
    bool found = false;
    for (unsigned i = 0; i < count->open; ++i) {
        const NorvIpc_CountedPipe* p = &count->ids[i];
        if (p->uid == greediest && (!found || p->seq < count->ids[*victim].seq) &&
            !Serving(p->id)) {
            *victim = i;
            found = true;
        }
    }
    *victim_uid = greediest;
    *victim_held = most;
    return found;
}

bool NorvIpc_PipeCountArrive(NorvIpc_PipeCount* count, int sock_id, uint32_t pipe_id,
                             int listener_id, int64_t uid, unsigned max, uint32_t* evict) {
    bool let_in = true;
    bool log_full = false;
    bool no_memory = false;
    bool log_evict = false;
    int64_t evicted_uid = -1;
    unsigned evicted_held = 0;
    if (evict != NULL) {
        *evict = 0;
    }
    NorvIpc_LockTake(&s_pipes_lock);
    /* NNG may run a closed socket's last events after its close has returned, when a new start
     * has already put its socket's count in this record. */
    if (sock_id == count->sock_id) {
        unsigned victim = 0;
        if (count->open >= max && evict != NULL &&
            ChooseEviction(count, uid, &victim, &evicted_uid, &evicted_held)) {
            *evict = count->ids[victim].id;
            count->ids[victim] = count->ids[count->open - 1];
            NORV_IPC_ATOMIC_STORE(&count->open, count->open - 1);
            log_evict = !count->evicting;
            count->evicting = true;
        }
        if (count->open < max && Grow(count)) {
            count->ids[count->open] = (NorvIpc_CountedPipe){
                .id = pipe_id, .listener = listener_id, .uid = uid, .seq = ++count->seq};
            NORV_IPC_ATOMIC_STORE(&count->open, count->open + 1);
        } else {
            let_in = false;
            no_memory = count->open < max;
            /* One line per time the cap is reached: a peer that keeps coming back (its dialer
             * retries every few milliseconds) must not flood the log. */
            log_full = !no_memory && !count->full;
            count->full = count->full || !no_memory;
            NORV_IPC_ATOMIC_ADD(&count->added, 1u); /* the listener did its part */
        }
    }
    NorvIpc_LockGive(&s_pipes_lock);
    if (log_evict) {
        NORV_IPC_LOG_WARN("%s: Connections at the cap (max %u), %u of them from uid %" PRId64
                          "; closing its oldest idle ones to let other users in",
                          "NorvIpc_Listen", max, evicted_held, evicted_uid);
    }
    if (log_full) {
        NORV_IPC_LOG_ERR("%s: Too many connections (max %u); closing newcomers until one leaves",
                         "NorvIpc_Listen", max);
    }
    if (no_memory) {
        NORV_IPC_LOG_ERR("%s: No memory to count a connection; closing it", "NorvIpc_Listen");
    }
    return let_in;
}

bool NorvIpc_PipeCountEvent(NorvIpc_PipeCount* count, int sock_id, uint32_t pipe_id, nng_pipe_ev ev,
                            unsigned max) {
    return NorvIpc_PipeCountEventOf(count, sock_id, pipe_id, 0, ev, max);
}

unsigned NorvIpc_PipeCountOfListener(const NorvIpc_PipeCount* count, int sock_id, int listener_id,
                                     uint32_t* ids, unsigned max_ids) {
    unsigned n = 0;
    NorvIpc_LockTake(&s_pipes_lock);
    if (sock_id == count->sock_id) {
        for (unsigned i = 0; i < count->open; ++i) {
            if (count->ids[i].listener == listener_id) {
                if (n < max_ids) {
                    ids[n] = count->ids[i].id;
                }
                ++n;
            }
        }
    }
    NorvIpc_LockGive(&s_pipes_lock);
    return n;
}

bool NorvIpc_PipeCountEventOf(NorvIpc_PipeCount* count, int sock_id, uint32_t pipe_id,
                              int listener_id, nng_pipe_ev ev, unsigned max) {
    if (ev == NNG_PIPE_EV_ADD_PRE) {
        return NorvIpc_PipeCountArrive(count, sock_id, pipe_id, listener_id, -1, max, NULL);
    }
    NorvIpc_LockTake(&s_pipes_lock);
    if (sock_id == count->sock_id) {
        if (ev == NNG_PIPE_EV_ADD_POST) {
            NORV_IPC_ATOMIC_ADD(&count->added, 1u);
        } else if (Remove(count, pipe_id) && count->open < max) {
            count->full = false;
            count->evicting = false;
        }
    }
    NorvIpc_LockGive(&s_pipes_lock);
    return true;
}
