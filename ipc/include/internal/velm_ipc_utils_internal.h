/*
 * velm_ipc_utils_internal.h - the library's own side of the helpers of velm_ipc_utils.c: records
 * written straight into NNG messages. The run flag of a NorvIpc_ThreadInfo is read and written
 * with NORV_IPC_ATOMIC_LOAD and NORV_IPC_ATOMIC_STORE (internal/velm_ipc_platform.h).
 */
#ifndef VELM_IPC_UTILS_INTERNAL_H
#define VELM_IPC_UTILS_INTERNAL_H

#include <stdint.h>

#include "velm_ipc_common_types.h"
#include "velm_ipc_nng.h"

/* One record (8-byte header: first byte, second byte, two zero bytes, 32-bit length; then the
 * payload) as a new NNG message, written in place; NULL when out of memory. */
nng_msg* NorvIpc_BuildRecordMsg(uint8_t first, uint8_t second, const uint8_t* payload,
                                uint32_t len);
/* The same record written over the body of an existing message (a request answered in its own
 * message); 0, or NNG's error when the body cannot grow, and then msg is unchanged. `payload`
 * must not point into msg. */
int NorvIpc_WriteRecordMsg(nng_msg* msg, uint8_t first, uint8_t second, const uint8_t* payload,
                           uint32_t len);
/* The event record as one NNG message, laid out as NorvIpc_BuildIpcEvent lays it out (a NULL
 * in_buf gives an empty payload); NULL when it cannot be made. */
nng_msg* NorvIpc_BuildEventMsg(NorvIpc_EventId event_id, const uint8_t* in_buf,
                               uint32_t in_buf_len);

#endif /* VELM_IPC_UTILS_INTERNAL_H */
