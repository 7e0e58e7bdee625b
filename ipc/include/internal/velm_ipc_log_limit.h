/*
 * velm_ipc_log_limit.h - the bound on a log line that a peer can make the library write at will
 * (the error line of a request dropped as malformed): a few such lines per second, and once a
 * flood goes past that, one line a minute saying how many were left out.
 *
 * Locking: each limit has its own lock, taken for a moment per line it judges (never while the
 * line is written). Limits are static records, one per source of lines (a listening socket).
 */
#ifndef VELM_IPC_LOG_LIMIT_H
#define VELM_IPC_LOG_LIMIT_H

#include <stdbool.h>
#include <stdint.h>

#include "internal/velm_ipc_platform.h"
#include "velm_ipc_export.h"

NORV_IPC_BEGIN_DECLS

/* Lines written at most per second before the limit goes quiet. */
#define NORV_IPC_LOG_LIMIT_BURST 5u
#define NORV_IPC_LOG_LIMIT_WINDOW_MS 1000
/* While quiet: one line this often, with the count of lines left out. */
#define NORV_IPC_LOG_LIMIT_SUMMARY_MS 60000

typedef struct NorvIpc_LogLimit_t {
    NorvIpc_Lock lock;
    int64_t window_ms;  /* start of the current second */
    unsigned in_window; /* lines written in it */
    bool quiet;         /* the budget was spent: lines are only counted */
    int64_t quiet_ms;   /* start of the minute being counted */
    int64_t last_ms;    /* the last line judged */
    uint64_t left_out;  /* lines left out since quiet_ms */
} NorvIpc_LogLimit;

#define NORV_IPC_LOG_LIMIT_INITIALIZER                                                     \
    {                                                                                      \
        .lock = NORV_IPC_LOCK_INITIALIZER, .window_ms = 0, .in_window = 0, .quiet = false, \
        .quiet_ms = 0, .last_ms = 0, .left_out = 0                                         \
    }

/* Whether one more line of this source may be written now. When a counted minute has passed, it
 * first writes the error line "<op>: <n> more malformed requests dropped in the last <s> s (not
 * logged one by one)". A flood keeps the limit quiet; a second without lines ends it, and the
 * next line after the minute is written again. */
bool NorvIpc_LogLimitAllow(NorvIpc_LogLimit* limit, const char* op);
/* The same at a given time on the monotonic clock (ms), for tests. */
bool NorvIpc_LogLimitAllowAt(NorvIpc_LogLimit* limit, const char* op, int64_t now_ms);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_LOG_LIMIT_H */
