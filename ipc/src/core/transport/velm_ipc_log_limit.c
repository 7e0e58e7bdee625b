/*
 * velm_ipc_log_limit.c - the bound on log lines a peer can provoke (internal/velm_ipc_log_limit.h).
 *
 * Locking: the limit's own lock guards its fields; the summary line is written after it is given
 * back.
 */
#include <inttypes.h>

#include "internal/velm_ipc_log_limit.h"
#include "internal/velm_ipc_logging.h"

bool NorvIpc_LogLimitAllowAt(NorvIpc_LogLimit* limit, const char* op, int64_t now_ms) {
    uint64_t summary = 0;
    int64_t span_ms = 0;
    bool allow = false;
    NorvIpc_LockTake(&limit->lock);
    if (limit->quiet && now_ms - limit->quiet_ms >= NORV_IPC_LOG_LIMIT_SUMMARY_MS) {
        summary = limit->left_out;
        span_ms = now_ms - limit->quiet_ms;
        limit->left_out = 0;
        limit->quiet_ms = now_ms;
        if (now_ms - limit->last_ms >= NORV_IPC_LOG_LIMIT_WINDOW_MS) {
            /* the flood is over: this line opens a fresh second */
            limit->quiet = false;
            limit->window_ms = now_ms;
            limit->in_window = 0;
        }
    }
    if (!limit->quiet) {
        if (now_ms - limit->window_ms >= NORV_IPC_LOG_LIMIT_WINDOW_MS) {
            limit->window_ms = now_ms;
            limit->in_window = 0;
        }
        allow = limit->in_window < NORV_IPC_LOG_LIMIT_BURST;
        if (allow) {
            limit->in_window++;
        } else {
            limit->quiet = true;
            limit->quiet_ms = now_ms;
            limit->left_out = 0;
        }
    }
    if (!allow) {
        limit->left_out++;
    }
    limit->last_ms = now_ms;
    NorvIpc_LockGive(&limit->lock);
    if (summary != 0) {
        NORV_IPC_LOG_ERR("%s: %" PRIu64 " more malformed requests dropped in the last %" PRId64
                         " s (not logged one by one)",
                         op, summary, span_ms / 1000);
    }
    return allow;
}

bool NorvIpc_LogLimitAllow(NorvIpc_LogLimit* limit, const char* op) {
    return NorvIpc_LogLimitAllowAt(limit, op, NorvIpc_NowMs());
}
