/*
 * velm_ipc_drain.h - empties a listener of its connections before NNG closes it.
 *
 * NNG 1.5 (1.5.2 is Debian 12's libnng) can lose a connection that is inside its SP greeting when
 * its listener is closed: nng_listener_close runs the transport's ipc_ep_close, which calls
 * ipc_pipe_close -> nni_aio_close(&p->neg_aio) on every pipe still negotiating. If that pipe's
 * ipc_pipe_neg_cb is already dispatched (a read or write of the greeting has just completed) but
 * has not run yet, it goes on to post the next read with nng_stream_recv; on the now stopped aio
 * nni_aio_begin returns NNG_ECANCELED without ever completing it (NNG 1.5 no longer dispatches the
 * task there), so the callback never runs again: the pipe stays on the endpoint's neg_pipes, is
 * never reaped, and holds its connection's descriptor and the endpoint's reference, so that
 * ipc_ep_fini leaves the endpoint (and the listening descriptor) alive for ever. The tcp transport
 * (tcptran_pipe_nego_cb, tcptran_ep_close) has the same code.
 *
 * The race needs a connection of the listener to be negotiating when the listener closes. So,
 * before the close, with the guard on (internal/velm_ipc_nng15_defences.h):
 *  - the address is taken from newcomers: an ipc:// path is replaced, in one rename, by a bound
 *    socket (unlinked by the listener's close, or, for a listener that was moved onto its path,
 *    by the drain's end). When the address is being given up (Stop) that socket does not listen:
 *    a peer gets ECONNREFUSED. When a deaf listener is closed before its successor listens, it
 *    listens and never accepts: a peer waits there and is dropped when it closes, and another
 *    process's check still finds the address in use (NNG takes a path whose socket refuses
 *    connections for stale). A successor moved onto the path already needs none. When giving up
 *    a tcp:// address, its listener gets a socket filter that drops every segment, so that no
 *    new connection completes;
 *  - the connections that already reached the listener (those it has accepted, and those still
 *    in its accept queue, which it is left to accept) are shut down from our side: shutdown(2) on
 *    a duplicate of NNG's descriptor, found among the process's own and checked by inode. A
 *    shut-down connection fails its negotiation through NNG's ordinary error path (the "error:"
 *    label of ipc_pipe_neg_cb), which reaps the pipe and closes its descriptor; an established one
 *    is closed by its socket;
 *  - we wait, bounded, until none of them is open any more and the accept queue is empty.
 * Then the close finds no pipe negotiating. A connection that outlives the bound (NNG 1.5.2's
 * matched-but-never-taken pipes of a deaf listener, which nothing but the close ever looks at) is
 * remembered and not waited for again. After the close, whatever of the address NNG still holds
 * is let go once more: each connection is shut down and each connection still queued on a
 * listening socket NNG keeps is accepted and closed, so that no peer waits for ever on a pipe NNG
 * will never serve; it dials again.
 */
#ifndef VELM_IPC_DRAIN_H
#define VELM_IPC_DRAIN_H

#include <stdbool.h>
#include <stdint.h>

#include "nng15_defences/velm_ipc_look.h"
#include "velm_ipc_common_types.h"

NORV_IPC_BEGIN_DECLS

/* How long one listener's drain may wait for its connections to go, at most. */
#define NORV_IPC_DRAIN_MAX_MS 100
/* The first pause between two looks at a listener's connections while waiting for them. */
#define NORV_IPC_DRAIN_PAUSE_US 50L

typedef struct NorvIpc_Drain_t {
    int blocker_fd;           /* the bound socket now at the ipc:// path; -1 if none */
    uint32_t blocker_vfs_ino; /* its socket file */
    uint32_t path_ino;        /* the listener's own socket file, when known */
    const char* url;          /* the listener's; valid from begin to end */
    bool active;              /* a drain was begun and not ended yet */
    bool turn_away;
    NorvIpc_ListenerId id;
} NorvIpc_Drain;

/* Call just before nng_listener_close on the listener NNG bound as id (NULL: nothing to do but
 * freeing the path) at url, whose socket file is path_ino (0: not known), with nothing else
 * closing it meanwhile; turn_away when the address is being given up;
 * path_taken when a new listener has the ipc:// path already (no blocker is put there). Only
 * sockets proven to be that listener's are touched: its listening socket (by inode) and the
 * connections it accepted (nng15_defences/velm_ipc_look.h), each found among this process's
 * descriptors by inode. */
void NorvIpc_DrainBegin(NorvIpc_Drain* d, const NorvIpc_ListenerId* id, uint32_t path_ino,
                        const char* url, bool turn_away, bool path_taken);
/* Call just after that close: lets go of every peer the closed listener's connections still hold
 * (shut down, or refused from an accept queue), frees an ipc:// path being given up that still
 * names our file, and releases what NorvIpc_DrainBegin took. */
void NorvIpc_DrainEnd(NorvIpc_Drain* d);

/* Sleeps *pause_us (start it at NORV_IPC_DRAIN_PAUSE_US) between two looks at a listener's
 * connections, and doubles it up to 1 ms: a change that comes at once is seen at once, a slow
 * one costs a thousand looks a second at most. */
void NorvIpc_DrainPause(long* pause_us);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_DRAIN_H */
