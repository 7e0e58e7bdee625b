/*
 * velm_ipc_nng15_defences.h - everything the library does only because of NNG 1.5's faults, behind
 * one switch (the NORV_IPC_NNG_GUARD build option: AUTO, the default, turns it on
 * for the NNG versions that have the faults, judged from nng_version() at run time; ON; OFF).
 *
 * The faults (NNG 1.5.2 is Debian 12's libnng):
 *  - an ipc listener stops serving new connections for good when a peer goes before the listener
 *    has written its greeting (NNG's own "address in use" probe of a second instance does just
 *    that): it still accepts them, but they never become pipes of the socket;
 *  - closing a listener while one of its connections is inside the greeting can strand that
 *    connection, and the listener with it, for ever (the drain, nng15_defences/velm_ipc_drain.h);
 *  - (1.5 only, mended in 1.6.0) a dialer whose greeting write finds the connection already shut
 *    down by the other side (EPIPE, as a service's Stop does to its connections) gets NNG_ECLOSED,
 *    takes it for its own close and never dials again: the client stays without a connection.
 * The guard watches the listeners, re-creates one that has stopped serving, checks an address
 * before NNG's own probe can upset another listener on it, and empties a listener of its
 * connections before NNG closes it. What NNG keeps for good of a deaf ipc:// listener it has
 * closed (the connections it accepted but never served, and its listening socket) the guard
 * closes a little later (nng15_defences/velm_ipc_leftover.h). An ipc:// listener is bound at a
 * name of its own beside its path and then moved onto the path (NorvIpc_GuardListenerPlace): NNG's
 * close unlinks only that name, so a re-created listener takes the path over from the deaf one in
 * one rename, and the path never names nothing that another process's listener could take
 * meanwhile. For the dialer, the guard watches a client's dialer while its socket has no
 * connection, and closes and dials anew one that has stopped (nng15_defences/velm_ipc_redial.c).
 * The listener code (internal/velm_ipc_listen.h), the transports and the client call only the
 * functions below, the bounded close of a socket included (its fault further down). With the guard
 * off each of them returns at once (a dial, a close, is then NNG's alone).
 *
 * The guard sees connections only through the kernel's socket diagnostics (NETLINK_SOCK_DIAG:
 * the modules unix_diag for ipc://, inet_diag and tcp_diag for tcp://; CONFIG_UNIX_DIAG and
 * CONFIG_INET_DIAG). Without them it is blind: the listener serves as NNG has it, an error line
 * naming the module comes as it starts and again once a minute, and the guard watches it as soon
 * as the table can be read. A host can ask the same table whether it would be: `ss -xl` (unix)
 * and `ss -tl` (tcp) read it, and fail where the guard would.
 *
 * The guard looks at a listener as connections arrive, which it waits for through io_uring
 * (nng15_defences/velm_ipc_arrivals.h); idle, its thread sleeps. Where io_uring cannot be had
 * (refused by a seccomp policy or kernel.io_uring_disabled, a kernel older than 5.11) it says so
 * once at info level and looks at every listener five times a second instead. NORV_IPC_GUARD_POLL=1
 * in the environment has it do so anyway (the tests' switch).
 *
 * A listener is known to the guard by its slot in the listener registry and the generation the
 * registry gave it. The registry hands over, with each listener it starts, how to re-create it and
 * how to count its connections; the guard calls the first to replace a listener that has stopped
 * serving, from its own thread and without holding its own lock.
 */
#ifndef VELM_IPC_NNG15_DEFENCES_H
#define VELM_IPC_NNG15_DEFENCES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_nng.h"

NORV_IPC_BEGIN_DECLS

/* True when the guard is on for the NNG loaded in this process: for its listener faults, and for
 * its dialer fault. */
bool NorvIpc_GuardOn(void);
bool NorvIpc_GuardRedialOn(void);

/* nng_dial(sock, url, NULL, flags), and the dialer is watched from then on (ipc:// and tcp://)
 * until NorvIpc_GuardDialerForget. One dialer per socket; the guard takes the socket's ADD_PRE
 * and REM_POST pipe events for itself. */
int NorvIpc_GuardDial(nng_socket sock, const char* url, int flags);
/* Before sock is closed: its dialer is no longer watched (waits for a redial in progress). */
void NorvIpc_GuardDialerForget(nng_socket sock);

/* Room for any URL NorvIpc_GuardListenerStarting hands out: "ipc://" and a unix socket path,
 * which may be longer than a configured URL. */
#define NORV_IPC_GUARD_BIND_URL_SIZE (6 + 108)

/* Before a listener on url is created: 0 and, in bind_url, the URL NNG is to bind (url itself, or
 * for ipc:// a name beside the path that NorvIpc_GuardListenerPlace then moves onto it); or
 * NNG_EADDRINUSE (logged) when another listener serves the address. peer_proto is the protocol a
 * peer of the socket greets with. */
int NorvIpc_GuardListenerStarting(const char* url, uint16_t peer_proto, char* bind_url,
                                  size_t bind_size);

/* After a listener bound at a bind_url other than url has started: moves its socket file onto
 * url's path. The file of the slot's own listener there is replaced in one rename; a path that
 * names nothing is linked; one that names another socket is taken only when nothing listens
 * there (stale). 0, or NNG's error (NNG_EADDRINUSE, logged, when another listener serves the
 * path); on an error the caller closes the new listener, which unlinks its own name. */
int NorvIpc_GuardListenerPlace(int slot, const char* url, const char* bind_url,
                               uint16_t peer_proto);

struct NorvIpc_PipeCount_t;

/* What the guard watches of one started listener. The counters are the registry's, moved by
 * NNG's pipe events (atomic): connections taken in so far and open now; `pipes` is the record
 * they belong to (internal/velm_ipc_pipes.h), which also tells the pipes of one listener. */
typedef struct NorvIpc_GuardListener_t {
    int slot;
    unsigned generation;
    nng_listener listener;
    const char* url; /* the registry's copy, valid until NorvIpc_GuardListenerClosed */
    uint16_t peer_proto;
    const unsigned* pipes_added;
    const unsigned* pipes_open;
    const unsigned* max_pipes;
    const struct NorvIpc_PipeCount_t* pipes; /* static storage */
    int sock_id;
    bool placed; /* bound at a name of its own and moved onto its path (see above) */
    /* The registry's: closes and re-creates the slot's listener if it still has that generation;
     * 0, NNG_EAGAIN when the registry is busy (a start or stop in progress: ask again later), or
     * NNG's error when the new listener could not start (the guard tries again later). */
    int (*recreate)(int slot, unsigned generation);
    /* The registry's: how many of sock_id's pipes in `pipes` came through the listener
     * listener_id, the ids of the first max_ids of them in ids (NorvIpc_PipeCountOfListener). */
    unsigned (*pipes_of_listener)(const struct NorvIpc_PipeCount_t* pipes, int sock_id,
                                  int listener_id, uint32_t* ids, unsigned max_ids);
} NorvIpc_GuardListener;

/* Why a listener is being closed. */
typedef enum {
    NORV_IPC_GUARD_GIVE_UP,  /* its address goes too (Stop) */
    NORV_IPC_GUARD_RECREATE, /* a new one listens after it, on the same address */
    NORV_IPC_GUARD_REPLACED  /* a new one, placed before this close, has its path already */
} NorvIpc_GuardClose;

/* A listener has started (or been re-created) and serves. */
void NorvIpc_GuardListenerStarted(const NorvIpc_GuardListener* l);
/* The slot's listener is about to be closed; called with nothing else closing it meanwhile. */
void NorvIpc_GuardListenerClosing(int slot, NorvIpc_GuardClose why);
/* The slot's listener is closed (or, giving_up, was never re-created): with giving_up the slot is
 * forgotten. Never called from the guard's thread with giving_up. */
void NorvIpc_GuardListenerClosed(int slot, bool giving_up);

/* Closing a socket in bounded time.
 *
 * NNG 1.5.2 can leave its reaper thread (one per process, it frees every closed connection)
 * waiting for ever on a connection that was closed while a message was arriving on it, or while a
 * message larger than the socket buffer was still being written to it (in both its transports the
 * callback of a partial read or write posts the rest on the connection just closed; that never
 * completes, and the protocol waits for it); from then on every nng_close that has connections to
 * free never returns. A service that stops while its clients keep sending meets that now and then;
 * one whose client leaves in the middle of a large answer can meet it long before its Stop. Stop
 * must not hang with it: a close that outlasts its bound is left to finish (if ever) on a thread
 * of its own, and the caller learns that the process can no longer free connections and should be
 * restarted. On an NNG without the fault every close returns at once and the bound is never
 * reached.
 */

/* How long one close may take; once a close has been abandoned, the next ones get the short
 * bound, so that a Stop that meets the fault still ends within about a second. */
#define NORV_IPC_CLOSE_TIMEOUT_MS 1000
#define NORV_IPC_CLOSE_STUCK_TIMEOUT_MS 50

/* nng_close(sock) within the bound: 0 or NNG's error, NNG_ETIMEDOUT when the close was left
 * running (logged once per abandoned close). With the defences off (NORV_IPC_NNG_GUARD=OFF) it is
 * nng_close alone, and no close is ever abandoned. */
int NorvIpc_CloseSocket(nng_socket sock);

/* True once any close has been abandoned: connections this process closes are no longer freed. */
bool NorvIpc_CloseStuck(void);
/* Once a close has been abandoned: logs (one error line, for op) that the process should be
 * restarted, and returns true. False, and nothing logged, otherwise. */
bool NorvIpc_ReportCloseStuck(const char* op);

#ifdef NORV_IPC_TEST_HOOKS
/* The test hooks exist only in a build made with NORV_IPC_TEST_HOOKS (the static library the
 * tests of the internals link); the shipped library has neither the hooks nor their checks.
 * A fault hook is a function pointer the test sets: when set, the step it guards asks it first and
 * fails with the errno value it returns (0: the step goes ahead). */
static inline int NorvIpc_InjectedFault(int (*fault)(void)) {
    return fault != NULL ? fault() : 0;
}
#define NORV_IPC_TEST_FAULT(hook) NorvIpc_InjectedFault(hook)
#else
#define NORV_IPC_TEST_FAULT(hook) 0
#endif

#ifdef NORV_IPC_TEST_HOOKS
/* For tests only: while held, every close
 * that begins waits instead of reaching NNG, as a close NNG never finishes would; released, they
 * go on to NNG. NorvIpc_ClosesHeld counts the closes that began while held, so far. */
void NorvIpc_CloseHold(bool hold);
unsigned NorvIpc_ClosesHeld(void);
#endif

NORV_IPC_END_DECLS

#endif /* VELM_IPC_NNG15_DEFENCES_H */
