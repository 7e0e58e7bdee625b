/*
 * velm_ipc_mutex.h - checked POSIX mutexes. Every operation returns NORV_STATUS_OK or a failure
 * status (and logs it); only a record created by NorvIpc_CreateMutex is ever handed to the system.
 */
#ifndef VELM_IPC_MUTEX_H
#define VELM_IPC_MUTEX_H

#include <stdint.h>

#include "velm_ipc_export.h"
#include "velm_ipc_os_specific.h"
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

/* Time-out value of NorvIpc_LockMutexTimeout that means "wait for ever". */
#define NORV_IPC_MUTEX_WAIT_FOREVER 0xFFFFFFFFu

NORV_IPC_API norv_statusCode_t NorvIpc_CreateMutex(uint32_t flags, NorvIpc_Mutex* mutex);
NORV_IPC_API norv_statusCode_t NorvIpc_DestroyMutex(NorvIpc_Mutex* mutex);
NORV_IPC_API norv_statusCode_t NorvIpc_LockMutex(NorvIpc_Mutex* mutex);
NORV_IPC_API norv_statusCode_t NorvIpc_LockMutexTimeout(NorvIpc_Mutex* mutex, uint32_t timeout_ms);
NORV_IPC_API norv_statusCode_t NorvIpc_LockMutexTry(NorvIpc_Mutex* mutex);
NORV_IPC_API norv_statusCode_t NorvIpc_UnlockMutex(NorvIpc_Mutex* mutex);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_MUTEX_H */
