/*
 * velm_ipc_nng.h - the NNG declarations the IPC library uses: the core API and the rep0, pub0 and
 * sub0 protocols.
 */
#ifndef VELM_IPC_NNG_H
#define VELM_IPC_NNG_H

#include <nng/nng.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/rep.h>

#endif /* VELM_IPC_NNG_H */
