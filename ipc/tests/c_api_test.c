/*
 * Every public header compiles as strict C11 (this file is built with -std=c11 -pedantic), and a
 * C host can call the library and read its records.
 */
#include "velm_ipc_client.h"
#include "velm_ipc_common_types.h"
#include "velm_ipc_export.h"
#include "velm_ipc_log.h"
#include "velm_ipc_mutex.h"
#include "velm_ipc_nng.h"
#include "velm_ipc_os_specific.h"
#include "velm_ipc_svc.h"
#include "velm_ipc_svc_inproc.h"
#include "velm_ipc_svc_ipc.h"
#include "velm_ipc_time.h"
#include "velm_ipc_utils.h"
#include "velm_status.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    static const uint8_t payload[3] = {1, 2, 3};
    NorvIpc_IpcMessage* msg =
        NorvIpc_BuildIpcMessage(NORV_IPC_SVC_TEST_CMD, NORV_STATUS_BUSY, payload, sizeof(payload));
    if (msg == NULL || msg->cmd != 56 || msg->status != 4 || msg->buf_len != 3 ||
        memcmp(NORV_IPC_PAYLOAD(msg), payload, 3) != 0) {
        fprintf(stderr, "unexpected message record\n");
        return 1;
    }
    nng_free(msg, NORV_IPC_HEADER_SIZE + 3);

    static NorvIpc_Mutex mutex; /* zero-filled, as the library expects */
    if (NorvIpc_CreateMutex(NORV_IPC_MUTEX_FLAG_RECURSIVE, &mutex) != NORV_STATUS_OK ||
        NorvIpc_DestroyMutex(&mutex) != NORV_STATUS_OK) {
        fprintf(stderr, "mutex round trip failed\n");
        return 1;
    }

    /* The access rules and the caller's record from C. */
    static const uint32_t uids[2] = {0, 1000};
    NorvIpc_Caller caller = {0, 0, 0};
    if (NorvIpcSvc_GetCaller(&caller) != NORV_STATUS_NOT_FOUND ||
        NorvIpcSvc_RestrictCommand(NORV_IPC_SVC_TEST_CMD, uids, 2, NULL, 0) != NORV_STATUS_OK ||
        NorvIpcSvc_OpenCommand(NORV_IPC_SVC_TEST_CMD) != NORV_STATUS_OK) {
        fprintf(stderr, "access rule calls failed\n");
        return 1;
    }
    if (strcmp(NorvIpc_StatusName(NORV_STATUS_TIMEOUT), "NORV_STATUS_TIMEOUT") != 0 ||
        NorvIpc_UrlProblem("ipc:///tmp/c-host") != NULL ||
        NorvIpc_UrlProblem("/tmp/c-host") == NULL) {
        fprintf(stderr, "status name or URL check wrong from C\n");
        return 1;
    }
    return NorvIpc_MapNngErrors(NNG_ECLOSED) == NORV_STATUS_IPC_ECLOSED ? 0 : 1;
}
