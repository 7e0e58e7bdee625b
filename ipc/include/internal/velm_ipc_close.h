/*
 * velm_ipc_close.h - closing a socket in bounded time.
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
#ifndef VELM_IPC_CLOSE_H
#define VELM_IPC_CLOSE_H

#include <stdbool.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_nng.h"

NORV_IPC_BEGIN_DECLS

/* How long one close may take; once a close has been abandoned, the next ones get the short
 * bound, so that a Stop that meets the fault still ends within about a second. */
#define NORV_IPC_CLOSE_TIMEOUT_MS 1000
#define NORV_IPC_CLOSE_STUCK_TIMEOUT_MS 50

/* nng_close(sock) within the bound: 0 or NNG's error, NNG_ETIMEDOUT when the close was left
 * running (logged once per abandoned close). */
int NorvIpc_CloseSocket(nng_socket sock);

/* True once any close has been abandoned: connections this process closes are no longer freed. */
bool NorvIpc_CloseStuck(void);
/* Once a close has been abandoned: logs (one error line, for op) that the process should be
 * restarted, and returns true. False, and nothing logged, otherwise. */
bool NorvIpc_ReportCloseStuck(const char* op);

#ifdef NORV_IPC_CLOSE_HOLD
/* For tests only (a build of the library made with NORV_IPC_CLOSE_HOLD): while held, every close
 * that begins waits instead of reaching NNG, as a close NNG never finishes would; released, they
 * go on to NNG. NorvIpc_ClosesHeld counts the closes that began while held, so far. */
void NorvIpc_CloseHold(bool hold);
unsigned NorvIpc_ClosesHeld(void);
#endif

NORV_IPC_END_DECLS

#endif /* VELM_IPC_CLOSE_H */
