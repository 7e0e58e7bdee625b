/*
 * velm_ipc_pipes.h - the connection count of a listening socket and its cap, kept from NNG's pipe
 * events.
 *
 * A pipe counts from the moment the count lets it in (at ADD_PRE) until its REM_POST, and only a
 * pipe that was let in is taken off again. A pipe turned away at ADD_PRE never counts, so the count
 * holds whether NNG then sends that pipe a REM_POST (NNG 1.5.2 does) or no further event (as
 * nng_pipe_notify(3) says), and a late event of a socket closed before is not counted either.
 */
#ifndef VELM_IPC_PIPES_H
#define VELM_IPC_PIPES_H

#include <stdbool.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_nng.h"

NORV_IPC_BEGIN_DECLS

/* One socket's count. Zeroed static storage is a valid, empty record. The members are moved by
 * NNG's threads and read through what the comments say; the pipe list is the functions' own. */
typedef struct NorvIpc_PipeCount_t {
    int sock_id;    /* the socket counted; other sockets' events are not */
    uint32_t* ids;  /* the pipes counted, open of them in room places */
    int* listeners; /* beside ids: the listener each pipe came through (0: none) */
    unsigned room;
    unsigned open;  /* how many are counted now; read it with NORV_IPC_ATOMIC_LOAD */
    unsigned added; /* pipes taken in (ADD_POST) or turned away so far; NORV_IPC_ATOMIC_LOAD */
    bool full;      /* at the cap since the last refusal: logged once until a place frees */
} NorvIpc_PipeCount;

/* Starts counting sock_id's pipes from none. */
void NorvIpc_PipeCountReset(NorvIpc_PipeCount* count, int sock_id);

/* Counts one pipe event (pipe_id of socket sock_id) with at most max pipes at once. False when the
 * pipe is to be turned away: an ADD_PRE over the cap (logged once each time the cap is reached).
 * Safe to call from any thread. */
bool NorvIpc_PipeCountEvent(NorvIpc_PipeCount* count, int sock_id, uint32_t pipe_id, nng_pipe_ev ev,
                            unsigned max);
/* The same, for a pipe that came through the listener listener_id (nng_listener_id; 0 when it
 * did not come through one). */
bool NorvIpc_PipeCountEventOf(NorvIpc_PipeCount* count, int sock_id, uint32_t pipe_id,
                              int listener_id, nng_pipe_ev ev, unsigned max);

/* How many of sock_id's counted pipes came through the listener listener_id: 0 too when the record
 * no longer counts that socket (it was closed, and its pipes with it). The ids of the first
 * max_ids of them go to ids (which may be NULL with max_ids 0). Safe from any thread. */
unsigned NorvIpc_PipeCountOfListener(const NorvIpc_PipeCount* count, int sock_id, int listener_id,
                                     uint32_t* ids, unsigned max_ids);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_PIPES_H */
