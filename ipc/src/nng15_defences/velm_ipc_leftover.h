/*
 * velm_ipc_leftover.h - closes what NNG 1.5 keeps for good of a deaf ipc:// listener it has closed.
 *
 * A deaf listener's transport goes on accepting connections and greeting them, but never hands
 * them to the socket (internal/velm_ipc_nng15_defences.h). NNG's close of the listener shuts each
 * of them down and takes it out of its poller, and from then on nothing in NNG ever touches them
 * again: such a connection is on no list that is ever reaped, so its descriptor is never closed,
 * and the listening socket is only freed with the last of them, which is never. Left alone, every
 * peer that reaches a deaf listener costs the service one descriptor for good, until it can take no
 * more connections at all.
 *
 * So once a deaf listener has been closed (a re-creation), it is remembered here, and the watch
 * thread closes the descriptors of what is left of it, once NNG has had ample time to close what
 * it does close itself: every connection that was handed to the socket (each has its pipe events;
 * one still counted can still be served, however late: a handler that runs long keeps it) goes
 * through NNG's own close, and the connections still inside the greeting when the listener closed
 * are freed by NNG within moments. So a leftover is due only when the closed listener has had no
 * counted pipe for NORV_IPC_LEFTOVER_MS and was closed at least that long ago; what is still open
 * of it then (its listening socket, by inode, and the connections carrying its socket file) is
 * what NNG keeps for good, and the process's descriptors of those sockets are closed. The
 * connections are also recorded by their socket inodes as the listener is closed, so that one NNG
 * keeps after letting go of the listening socket is still known for the listener's; and a sweep
 * that found something open is followed by a few more, further apart, for what NNG let go of only
 * after it. tcp://
 * listeners are not remembered: NNG's tcp transport has not been seen to go deaf that way, and a
 * re-created tcp listener's connections carry the same address as the closed one's.
 *
 * Locking: s_leftover.lock guards the list; the sweep takes it only to copy and to drop entries,
 * never across a look at the socket table or a close.
 */
#ifndef VELM_IPC_LEFTOVER_H
#define VELM_IPC_LEFTOVER_H

#include <stdbool.h>
#include <stdint.h>

#include "internal/velm_ipc_nng15_defences.h"
#include "nng15_defences/velm_ipc_look.h"
#include "velm_ipc_common_types.h"

NORV_IPC_BEGIN_DECLS

/* How long a closed deaf listener must have been closed, and without a counted pipe, before what
 * is left of it is closed. Far longer than NNG takes to close a connection it closes at all. */
#define NORV_IPC_LEFTOVER_MS 2000

/* The socket inodes of a listener's connections (sorted, each once); {NULL, 0} when empty. */
typedef struct NorvIpc_LeftoverConns_t {
    uint32_t* inos;
    unsigned n;
} NorvIpc_LeftoverConns;

/* Adds to c the connections of the ipc:// listener NNG bound as id, as one look at the socket
 * table finds them, when its listening socket is in that look (nothing otherwise: they could be
 * another listener's). Called as the listener is about to be closed. */
void NorvIpc_LeftoverNote(const NorvIpc_ListenerId* id, NorvIpc_LeftoverConns* c);
void NorvIpc_LeftoverConnsFree(NorvIpc_LeftoverConns* c);

/* Remembers the ipc:// listener l, NNG bound as id, just closed by nng_listener_close, with the
 * count of its socket's pipes that l names and the connections noted of it before the close
 * (taken over: *noted is left empty). Anything else is ignored. False when there was no room
 * (logged): its descriptors then stay NNG's. */
bool NorvIpc_LeftoverAdd(const NorvIpc_ListenerId* id, const NorvIpc_GuardListener* l,
                         NorvIpc_LeftoverConns* noted);

/* Opens, once for the process, the directory descriptor the sweep lists descriptors through, so
 * that it is there when the process has none to spare; called as the first listener is watched. */
void NorvIpc_LeftoverPrepare(void);

/* True when a listener is remembered (atomic: costs the watch thread nothing when false). */
bool NorvIpc_LeftoverPending(void);

/* From the watch thread: closes what is left of each remembered listener that is due, over the
 * thread's netlink socket *nl (opened if -1). The number of descriptors closed. */
unsigned NorvIpc_LeftoverSweep(int* nl, int64_t now_ms);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_LEFTOVER_H */
