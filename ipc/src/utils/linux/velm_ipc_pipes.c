/*
 * velm_ipc_pipes.c - connection counts kept from NNG's pipe events (see internal/velm_ipc_pipes.h).
 *
 * Locking: s_pipes_lock guards every record's socket id, pipe list and full flag; NNG's threads
 * take it for a moment per pipe event, never while logging. open and added are also written under
 * it but read without it (atomically) by whoever watches the count.
 */
#define _GNU_SOURCE /* velm_ipc_platform.h */
#include <stdlib.h>

#include "internal/velm_ipc_pipes.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_svc_internal.h"

static NorvIpc_Lock s_pipes_lock = NORV_IPC_LOCK_INITIALIZER;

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
    uint32_t* ids = (uint32_t*)realloc(count->ids, room * sizeof(*ids));
    if (ids == NULL) {
        return false;
    }
    count->ids = ids;
    int* listeners = (int*)realloc(count->listeners, room * sizeof(*listeners));
    if (listeners == NULL) {
        return false; /* ids stays larger than room: harmless, it is only grown again */
    }
    count->listeners = listeners;
    count->room = room;
    return true;
}

/* Takes pipe_id off the list; false when it was not counted. */
static bool Remove(NorvIpc_PipeCount* count, uint32_t pipe_id) {
    for (unsigned i = 0; i < count->open; ++i) {
        if (count->ids[i] == pipe_id) {
            count->ids[i] = count->ids[count->open - 1];
            count->listeners[i] = count->listeners[count->open - 1];
            NORV_IPC_ATOMIC_STORE(&count->open, count->open - 1);
            return true;
        }
    }
    return false;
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
            if (count->listeners[i] == listener_id) {
                if (n < max_ids) {
                    ids[n] = count->ids[i];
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
    bool let_in = true;
    bool log_full = false;
    bool no_memory = false;
    NorvIpc_LockTake(&s_pipes_lock);
    /* NNG may run a closed socket's last events after its close has returned, when a new start
     * has already put its socket's count in this record. */
    if (sock_id == count->sock_id) {
        switch (ev) {
            case NNG_PIPE_EV_ADD_PRE:
                if (count->open < max && Grow(count)) {
                    count->ids[count->open] = pipe_id;
                    count->listeners[count->open] = listener_id;
                    NORV_IPC_ATOMIC_STORE(&count->open, count->open + 1);
                    break;
                }
                let_in = false;
                no_memory = count->open < max;
                /* One line per time the cap is reached: a peer that keeps coming back (its dialer
                 * retries every few milliseconds) must not flood the log. */
                log_full = !no_memory && !count->full;
                count->full = count->full || !no_memory;
                NORV_IPC_ATOMIC_ADD(&count->added, 1u); /* the listener did its part */
                break;
            case NNG_PIPE_EV_ADD_POST:
                NORV_IPC_ATOMIC_ADD(&count->added, 1u);
                break;
            default:
                if (Remove(count, pipe_id) && count->open < max) {
                    count->full = false;
                }
                break;
        }
    }
    NorvIpc_LockGive(&s_pipes_lock);
    if (log_full) {
        NORV_IPC_LOG_ERR("%s: Too many connections (max %u); closing newcomers until one leaves",
                         "NorvIpc_Listen", max);
    }
    if (no_memory) {
        NORV_IPC_LOG_ERR("%s: No memory to count a connection; closing it", "NorvIpc_Listen");
    }
    return let_in;
}
