/*
 * velm_ipc_time.c - absolute wall-clock deadlines for the timed mutex lock.
 */
#include "velm_ipc_time.h"

#define NORV_IPC_NSEC_PER_SEC 1000000000L

norv_statusCode_t NorvIpc_CalculateAbsoluteTimeout(struct timespec* ts, uint32_t timeout_ms) {
    if (ts == NULL) {
        return NORV_STATUS_INVALID_PARAMETER;
    }
    if (clock_gettime(CLOCK_REALTIME, ts) != 0) {
        return NORV_STATUS_ERROR;
    }
    ts->tv_sec += (time_t)(timeout_ms / 1000u);
    /* For 1500 ms the lines add 1 s and 500000000 ns. If the clock stood at 700000000 ns, the sum
       1200000000 carries once, leaving 200000000 ns and one more second. */
    ts->tv_nsec += (long)(timeout_ms % 1000u) * 1000000L;
    while (ts->tv_nsec > NORV_IPC_NSEC_PER_SEC - 1) {
        ts->tv_nsec -= NORV_IPC_NSEC_PER_SEC;
        ts->tv_sec += 1;
    }
    return NORV_STATUS_OK;
}
