/*
 * velm_ipc_log.h - the library's one logger, "IPC", made on first use through the C logging facade.
 */
#ifndef VELM_IPC_LOG_H
#define VELM_IPC_LOG_H

#include "log/c_wrapper/velm_log_c_wrapper.h"
#include "velm_ipc_export.h"

NORV_IPC_BEGIN_DECLS

/* The held logger, created (once, even under concurrent first calls) when none is held. NULL when
 * the facade could make none; the next call then tries again. */
NORV_IPC_API LoggerHandle NorvIpc_GetLogger(void);

/* Releases the held logger, if any. Call it only while no thread of the library can log; the next
 * log call creates a new logger. */
NORV_IPC_API void NorvIpc_CleanupLogger(void);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_LOG_H */
