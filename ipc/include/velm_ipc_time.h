/*
 * velm_ipc_time.h - relative time-outs turned into absolute wall-clock deadlines.
 */
#ifndef VELM_IPC_TIME_H
#define VELM_IPC_TIME_H

#include <stdint.h>
#include <time.h>

#include "velm_ipc_export.h"
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

/* *ts = CLOCK_REALTIME now + timeout_ms, normalised (tv_nsec below one second). */
NORV_IPC_API norv_statusCode_t NorvIpc_CalculateAbsoluteTimeout(struct timespec* ts,
                                                                uint32_t timeout_ms);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_TIME_H */
