/*
 * velm_ipc_log.c - owns the library's logger handle, g_logger_handle ("IPC").
 *
 * Every thread of the library logs, so the first calls may race: the handle is read with an
 * acquire load on the fast path, and made under s_logger_lock so that only one logger is created
 * per held handle.
 */
#include <pthread.h>
#include <stddef.h>

#include "internal/velm_ipc_platform.h"
#include "velm_ipc_log.h"

#define NORV_IPC_LOGGER_NAME "IPC"

static LoggerHandle g_logger_handle = NULL;
static pthread_mutex_t s_logger_lock = PTHREAD_MUTEX_INITIALIZER;

LoggerHandle NorvIpc_GetLogger(void) {
    LoggerHandle handle = NORV_IPC_ATOMIC_LOAD(&g_logger_handle);
    if (handle != NULL) {
        return handle;
    }
    pthread_mutex_lock(&s_logger_lock);
    handle = NORV_IPC_ATOMIC_LOAD(&g_logger_handle);
    if (handle == NULL) {
        handle = velmlog_c_create_default_type_logger(NORV_IPC_LOGGER_NAME);
        if (handle != NULL) {
            (void)velmlog_c_set_default_logger(handle);
            NORV_IPC_ATOMIC_STORE(&g_logger_handle, handle);
        }
    }
    pthread_mutex_unlock(&s_logger_lock);
    return handle;
}

void NorvIpc_CleanupLogger(void) {
    pthread_mutex_lock(&s_logger_lock);
    LoggerHandle handle = NORV_IPC_ATOMIC_EXCHANGE(&g_logger_handle, NULL);
    pthread_mutex_unlock(&s_logger_lock);
    if (handle != NULL) {
        velmlog_c_unref_logger(handle);
    }
}
