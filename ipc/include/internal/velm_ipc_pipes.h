/*
 * velm_ipc_pipes.h - the connection count of a listening socket and its cap, kept from NNG's pipe
 * events, and which connections the transport is serving a request of right now.
 *
 * A pipe counts from the moment the count lets it in (at ADD_PRE) until its REM_POST, and only a
 * pipe that was let in is taken off again. A pipe turned away at ADD_PRE never counts, so the count
 * holds whether NNG then sends that pipe a REM_POST (NNG 1.5.2 does) or no further event (as
 * nng_pipe_notify(3) says), and a late event of a socket closed before is not counted either.
 *
 * The cap is shared fairly between the peers' users (the uid the kernel reports for an ipc://
 * peer; peers without one, tcp:// and inproc://, count as one user). A newcomer at the cap whose
 * user holds at least two connections fewer than the user holding the most makes room: that
 * user's oldest connection not being served right now is closed. So one user can take every
 * place while nobody else wants one, yet cannot keep another user out; two users at the cap end
 * up with half each. Connections of root and of the service's own user never make room, and a
 * newcomer of theirs always takes the place of another user's connection if there is one.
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
typedef struct NorvIpc_CountedPipe_t {
    uint32_t id;
    int listener; /* the listener it came through (nng_listener_id; 0: none) */
    int64_t uid;  /* -1: none known */
    uint64_t seq; /* arrival order */
} NorvIpc_CountedPipe;

typedef struct NorvIpc_PipeCount_t {
    int sock_id;              /* the socket counted; other sockets' events are not */
    NorvIpc_CountedPipe* ids; /* the pipes counted, open of them in room places */
    unsigned room;
    unsigned open;  /* how many are counted now; read it with NORV_IPC_ATOMIC_LOAD */
    unsigned added; /* pipes taken in (ADD_POST) or turned away so far; NORV_IPC_ATOMIC_LOAD */
    uint64_t seq;   /* arrivals so far, for their order */
    bool full;      /* at the cap since the last refusal: logged once until a place frees */
    bool evicting;  /* at the cap since the last eviction: logged once until a place frees */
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

/* The ADD_PRE of a pipe that came through the listener listener_id (0: none) and whose peer runs
 * as uid (-1: unknown), with the cap shared between users
 * as told above. False when the pipe is to be turned away. *evict (0 when none) is a counted pipe
 * to be closed to make room for this one; it is no longer counted. */
bool NorvIpc_PipeCountArrive(NorvIpc_PipeCount* count, int sock_id, uint32_t pipe_id,
                             int listener_id, int64_t uid, unsigned max, uint32_t* evict);

/* The transport's request loops (the asynchronous workers by index, the synchronous loop after
 * them) say here which connection they are serving a request of (0: none), so that a connection
 * in the middle of a call is not the one closed to make room. */
#define NORV_IPC_SERVING_SLOTS 257u
void NorvIpc_PipeServing(unsigned slot, uint32_t pipe_id);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_PIPES_H */
