/*
 * velm_ipc_listen.h - every listener of the library goes through here: the checks made before
 * listening, the count of each socket's connections and the cap on it, the largest accepted
 * message and the mode of ipc:// socket files. What only NNG 1.5's faults call for (the watch
 * that re-creates a listener which has stopped serving, the check of a live address, emptying a
 * listener before it closes) is the guard's (internal/velm_ipc_nng15_defences.h), told of every
 * start and close from here.
 */
#ifndef VELM_IPC_LISTEN_H
#define VELM_IPC_LISTEN_H

#include <stddef.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_nng.h"

NORV_IPC_BEGIN_DECLS

/* Listens on url for sock until NorvIpc_Unlisten. recv_max, when not 0, is the listener's largest
 * accepted message. Before listening: an ipc:// path that exists and is not a socket is refused
 * (NNG_EADDRINUSE, nothing is deleted), and so is an address the guard finds served by another
 * listener. 0 or NNG's error; the caller logs a failure. */
int NorvIpc_Listen(nng_socket sock, const char* url, size_t recv_max);
/* Forgets sock's listener and closes it; nothing if sock has none. Call before closing sock. */
void NorvIpc_Unlisten(nng_socket sock);

/* The count of sock's connections, moved by NNG's pipe events (read it with
 * NORV_IPC_ATOMIC_LOAD); NULL when sock has no listener here. Static storage: take it after
 * NorvIpc_Listen and drop it before NorvIpc_Unlisten, after which it may count another socket. */
const unsigned* NorvIpc_ListenConnections(nng_socket sock);

/* Connections each socket keeps at once (the probe's short visits included); a peer over it is
 * closed as it arrives, the others go on. */
#define NORV_IPC_LISTEN_DEFAULT_MAX_PIPES 32u
void NorvIpc_SetMaxPipes(unsigned max);

/* Mode of the ipc:// socket files created from now on; 0 leaves it to the process's umask. */
void NorvIpc_SetListenPermissions(int mode);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_LISTEN_H */
