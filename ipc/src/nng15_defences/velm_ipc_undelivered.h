/*
 * velm_ipc_undelivered.h - answers "not delivered, send again" (internal/velm_ipc_records.h) to the
 * requests a deaf listener's connections hold unread, just before the listener is replaced.
 *
 * A deaf listener of NNG 1.5 still greets each newcomer (internal/velm_ipc_nng15_defences.h), so a
 * client's connection comes up and its request goes out, but NNG never reads it: when the listener
 * is replaced, the request would be lost with the connection, and the library's client, which never
 * resends on its own (a handler need not be safe to run twice), would fail the call. What proves
 * that such a request never reached the service is where its bytes are: still queued on the
 * connection, from a frame boundary right after the greeting NNG read. Only connections that
 * cannot be a pipe of the socket are read: none of the listener's pipes has the connection's peer
 * (its process on ipc://, its address on tcp://), and the listener has taken no pipe meanwhile.
 * From such a connection the whole frames queued at its start are taken off, one at a time, as
 * long as each is a request of the library's client (marked NORV_IPC_REQUEST_RESENDABLE), and
 * each is answered "not delivered". A client may send its request at any moment after its
 * connection came up, also after that look: the connections are looked at again, for at most as
 * long as the drain waits, until none of them may still bring a request of ours (nothing queued,
 * part of a frame, a greeting NNG has yet to read) while its peer holds it; the library's client
 * closes its connection once answered. The drain then shuts the connections down. The first frame
 * that is incomplete, or not so marked, stays where it is: another client's request goes with the
 * connection as it always did (NNG's own req0 sends it again on its next connection).
 */
#ifndef VELM_IPC_UNDELIVERED_H
#define VELM_IPC_UNDELIVERED_H

#include <stdbool.h>

#include "internal/velm_ipc_nng15_defences.h"
#include "nng15_defences/velm_ipc_look.h"
#include "velm_ipc_common_types.h"

NORV_IPC_BEGIN_DECLS

/* For the request/reply listener l (as the guard watches it), NNG bound as id, just before its
 * close: answers the requests its connections hold unread. The number of requests answered. */
unsigned NorvIpc_AnswerUndelivered(const NorvIpc_GuardListener* l, const NorvIpc_ListenerId* id);

#ifdef NORV_IPC_TEST_HOOKS
/* Test builds only: when set, called once the connections have been looked at the first time. */
extern void (*NorvIpc_UndeliveredLooked)(void);
#endif

NORV_IPC_END_DECLS

#endif /* VELM_IPC_UNDELIVERED_H */
