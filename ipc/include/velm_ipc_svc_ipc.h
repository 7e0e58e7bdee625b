/*
 * velm_ipc_svc_ipc.h - the NNG transport: a synchronous and an asynchronous reply socket that hand
 * each request to one dispatcher, and up to seven publish sockets.
 *
 * What the library does in the background (built with the NORV_IPC_NNG_GUARD option at AUTO, the
 * default, on NNG 1.5 and later 1.x releases such as Debian 12's 1.5.2; with ON on any NNG; never
 * with OFF). NNG 1.5's ipc listener can stop serving new connections for good when a local peer
 * goes before the listener has greeted it (a second instance's "address in use" check does that),
 * and closing a listener while a connection is inside its greeting can strand that connection and
 * the listener with it. So, while any listener is open:
 *  - one thread of the library looks at the kernel's socket table five times a second (one
 *    NETLINK_SOCK_DIAG dump per address family in use, and a stat() of each ipc:// path once a
 *    second). It never connects to the service's own listeners. A listener with connections that
 *    have been accepted for a tenth of a second without becoming NNG pipes is re-created: its
 *    connections are closed (NNG clients dial again on their own; a req0 client resends its
 *    request; subscribers miss what is published meanwhile) and the re-creation is logged;
 *  - an ipc:// listener is bound at a name of its own in the path's directory
 *    (.norv-listen-<pid>-<n>) and then moved onto the path: linked there when nothing is there,
 *    renamed over a socket file nothing listens at (stale), refused (NNG_EADDRINUSE, "served by
 *    another listener") when something does. A re-created listener is started before the one it
 *    replaces is closed and renamed over its file, so the path never names nothing that another
 *    process could take meanwhile; Stop removes the path itself. The directory must be writable
 *    by the service, as it must be for NNG to create the socket file at all. (A path whose
 *    directory leaves no room for such a name within a unix socket address is bound by NNG
 *    itself, and a short gap remains while its listener is re-created.);
 *  - to tell a stale socket file from a live listener, and before a tcp:// listener starts, one
 *    connection is made to the address if something listens there, greeting it properly, so that
 *    the start is refused (NNG_EADDRINUSE, "served by another listener") without upsetting that
 *    other listener as NNG's own check would;
 *  - before a listener closes (at Stop and at a re-creation), its connections are shut down from
 *    the library's side and waited for (at most 100 ms per listener): the process's descriptors
 *    are read from /proc/self/fd and only sockets bound to the listener's address are touched. At
 *    Stop an ipc:// socket file is replaced, in one rename, by a socket of the library's own that
 *    refuses connections (a file named .norv-drain-<pid>-<n> in the same directory, renamed over
 *    the path); a tcp:// listener given up at Stop gets a socket filter that drops every new
 *    connection.
 * A check that cannot run (no netlink, no /proc, a refused filter) logs one warning for the
 * listener and leaves it as NNG has it; so does a check before a tcp:// listen whose connection
 * gets no answer within a second, and NNG's own bind then decides.
 *
 * Hosts must not call nng_pipe_notify on s_pub_sock (or on any socket the library made): it would
 * replace the library's own pipe callbacks, and with them the connection cap and the counts the
 * background checks rely on.
 */
#ifndef VELM_IPC_SVC_IPC_H
#define VELM_IPC_SVC_IPC_H

#include <stdbool.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_export.h"
#include "velm_ipc_nng.h"
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

/* Threads: NorvIpcSvc_IpcInit, NorvIpcSvc_IpcStart and NorvIpcSvc_IpcDeinit belong to the host's
 * controlling thread and never run concurrently. NorvIpcSvc_IpcPublishEvent and the three setters
 * below may be called from any thread. Handlers of the synchronous socket run on its one loop
 * thread (dedicated, or the host's with use_main_thread); handlers of the asynchronous socket run
 * on the library's own worker threads, one per worker (async_parallel), never on NNG's threads,
 * so a slow handler holds up only its own request. */

/* The publish sockets; the first g_num_pub_urls are in use. */
NORV_IPC_API extern nng_socket s_pub_sock[NORV_IPC_SVC_MAX_PUB_URLS];

/* Opens the publish sockets, the asynchronous socket with its workers (they serve at once) and the
 * synchronous socket. async_parallel 0 keeps the current worker count (1 by default). A failed
 * init closes what it opened. Needs the first g_num_pub_urls publish URLs, the asynchronous and
 * the synchronous URL, none of them empty. NORV_STATUS_INVALID_PARAMETER for a NULL cmd_handler,
 * no configuration, a publish URL count of 0 or above 7, or one of those URLs that
 * NorvIpcSvc_CheckUrls refuses (before anything is opened); NORV_STATUS_ERROR for any other
 * failure (an empty URL, an address that cannot be listened on: logged with the URL and NNG's
 * reason). */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_IpcInit(NorvIpcSvc_CommandHandler cmd_handler,
                                                  uint8_t async_parallel);
/* Serves the synchronous socket: on the calling thread until the socket is closed (the result is
 * then never OK), or on a dedicated thread. */
NORV_IPC_API norv_statusCode_t NorvIpcSvc_IpcStart(bool use_main_thread);
/* Closes everything and waits until no synchronous pass runs any more. Must not be called from a
 * command handler. */
NORV_IPC_API void NorvIpcSvc_IpcDeinit(void);
/* How long a reply may wait for its peer to take it (a peer that does not read) before it is
 * dropped. Such a reply waits on a thread of the library's own, never in a worker or the
 * synchronous loop, which serve on at once. A reply that times out closes its connection, with
 * one error line; replies over eight waiting for one connection are dropped at once. 5000 ms
 * unless set; values below 1 count as 1. Takes effect for the next reply. */
#define NORV_IPC_SVC_DEFAULT_SEND_TIMEOUT_MS 5000
NORV_IPC_API void NorvIpcSvc_SetSendTimeout(int32_t timeout_ms);
/* Connections each listening socket keeps at once, counted as NNG pipes (connections that have
 * finished their greeting, from each socket's own listener; for the bus, the in-process
 * listeners); a peer over it is closed as it arrives, the others go on. 32 unless set (0 counts
 * as 1); takes effect for the next connection.
 * The places are shared between the peers' users (the uid the kernel reports for an ipc:// peer;
 * tcp:// peers count as one user): a peer arriving at the cap whose user holds at least two
 * connections fewer than the user holding the most is let in, and that user's oldest connection
 * not in the middle of a call is closed (one warning line each time the cap is reached). So one
 * user may take every place while nobody else wants one but cannot keep another user out; root
 * and the service's own user never give up a place, and a peer of theirs always takes one from
 * another user if there is one. */
NORV_IPC_API void NorvIpcSvc_SetMaxConnections(uint32_t max_connections);
/* Permission bits of the ipc:// socket files created from then on (e.g. 0660: only the owner and
 * group may connect): those of the next start, and those of listeners the library re-creates in
 * the background. Files already there keep theirs. 0, the default, leaves them to the process's
 * umask. */
NORV_IPC_API void NorvIpcSvc_SetSocketFileMode(uint32_t mode);
NORV_IPC_API void NorvIpcSvc_IpcPublishEvent(NorvIpc_EventId event_id, const uint8_t* data,
                                             uint32_t data_len, uint8_t pub_sock_idx);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_SVC_IPC_H */
