/*
 * velm_ipc_os_specific.h - the OS records of the IPC library: the checked mutex.
 *
 * The caller owns a NorvIpc_Mutex's memory (a static, a field of its own); zero-filled storage is
 * the normal starting point. init_mark tells whether NorvIpc_CreateMutex initialised it.
 */
#ifndef VELM_IPC_OS_SPECIFIC_H
#define VELM_IPC_OS_SPECIFIC_H

#include <pthread.h>
#include <stdint.h>

#include "velm_ipc_export.h"

NORV_IPC_BEGIN_DECLS

#define NORV_IPC_MUTEX_MARK_INITIALIZED 0x5AFEu
#define NORV_IPC_MUTEX_MARK_DESTROYED 0xDEADu

/* NorvIpc_CreateMutex flags: bit 0 recursive (else error-checking), bits 1..30 must be zero, bit 31
 * is accepted and has no effect. */
#define NORV_IPC_MUTEX_FLAG_RECURSIVE 0x1u
#define NORV_IPC_MUTEX_FLAG_IGNORED 0x80000000u

typedef struct NorvIpc_Mutex_t {
    pthread_mutex_t mutex;
    uint16_t init_mark; /* 0x5AFE once created, 0xDEAD once destroyed */
} NorvIpc_Mutex;

NORV_IPC_END_DECLS

#endif /* VELM_IPC_OS_SPECIFIC_H */
