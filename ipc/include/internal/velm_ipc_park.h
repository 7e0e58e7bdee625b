/*
 * velm_ipc_park.h - answers that a connection is not taking yet, waited for off the request
 * loops.
 *
 * A rep0 connection takes one answer at a time: while an earlier answer is still being written
 * to it (its peer does not read), the next one waits in NNG for the send time-out. Instead of
 * holding a worker or the synchronous loop for that long, the loop hands such a send, with the
 * context and aio it was posted on, to the library's parking thread and goes on with fresh ones.
 * The parking thread waits for each send in turn. A send that times out closes its connection
 * (one error line for it), which also ends every other answer waiting for that connection. An
 * answer to a connection that has NORV_IPC_PARK_PER_PIPE waiting already, the oldest of them for
 * NORV_IPC_PARK_STUCK_MS, is dropped at once (one line too), and so is one over
 * NORV_IPC_PARK_PER_PIPE_MAX, so that a peer cannot pin more until then. A client that sends
 * many requests over one connection and reads its answers keeps them moving and loses none up to
 * the larger figure. The thread starts with the first parked send and ends in
 * NorvIpc_ParkFlush.
 */
#ifndef VELM_IPC_PARK_H
#define VELM_IPC_PARK_H

#include <stdbool.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_nng.h"

NORV_IPC_BEGIN_DECLS

/* Answers one connection may have waiting while its oldest has not gone out for
 * NORV_IPC_PARK_STUCK_MS; those over it are dropped at once. */
#define NORV_IPC_PARK_PER_PIPE 8u
#define NORV_IPC_PARK_STUCK_MS 1000
/* Answers one connection may have waiting however fast it reads. */
#define NORV_IPC_PARK_PER_PIPE_MAX 64u

/* True while a send posted on aio (one without a callback) has not finished: NNG 1.5 has no
 * nng_aio_busy, but a finished send always has a result or a count (its message's length). */
bool NorvIpc_SendPending(nng_aio* aio);

/* Takes over the pending send on ctx through aio, an answer for pipe `to`. The parking thread
 * frees both once the send has ended, then calls done (if not NULL). A send that fails logs
 * "%s: Failed to send response - %d (%s)" (sync) or "%s: nng_ctx_send failed %d (%s)", once per
 * connection. False (nothing taken over) only when no memory or no thread can be had. */
bool NorvIpc_ParkSend(nng_ctx ctx, nng_aio* aio, nng_pipe to, bool sync, void (*done)(void));

/* Ends every parked send (they are cancelled) and the parking thread; waits at most about a
 * second for NNG to finish them, then leaves the rest to the thread. For teardown, after the
 * request loops have ended. */
void NorvIpc_ParkFlush(void);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_PARK_H */
