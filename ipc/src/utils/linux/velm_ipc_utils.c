/*
 * velm_ipc_utils.c - owns the URL configuration (g_ipc_urls, g_num_pub_urls) and the helpers every
 * layer uses: detached threads with a run flag, the record builders, state names and the NNG error
 * mapping.
 */
#include <pthread.h>
#include <string.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_utils_internal.h"
#include "velm_ipc_nng.h"
#include "velm_ipc_utils.h"

NorvIpcSvc_Urls* g_ipc_urls = NULL;
uint8_t g_num_pub_urls = 0;

/* Largest payload whose record (8 + length) still fits the 32-bit length of the wire. */
#define NORV_IPC_MAX_RECORD_PAYLOAD (UINT32_MAX - NORV_IPC_HEADER_SIZE)

static const struct {
    NorvIpc_InternalState state;
    const char* name;
} ipc_states[] = {
    {DEINIT, "DEINIT"},           {INIT, "INIT"}, {SEND, "SEND"}, {RECV, "RECV"},
    {WAIT_RESULT, "WAIT_RESULT"},
};

norv_statusCode_t NorvIpc_CreateThread(NorvIpc_ThreadFunc func, NorvIpc_ThreadInfo* thread_info) {
    static const char* const op = "NorvIpc_CreateThread";
    NORV_IPC_LOG_DEBUG("%s \n", op);
    if (thread_info == NULL) {
        NORV_IPC_LOG_ERR("%s NULL thread ptr\n", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    if (func == NULL) {
        NORV_IPC_LOG_ERR("%s NULL thread ptr\n", op);
        return NORV_STATUS_INVALID_PARAMETER;
    }
    /* Set before the thread exists, so the body sees it from its first instruction. */
    NORV_IPC_ATOMIC_STORE(&thread_info->is_running, true);
    pthread_t thread;
    int err = pthread_create(&thread, NULL, func, thread_info);
    if (err != 0) {
        NORV_IPC_LOG_ERR("%s thread_create failed with %d\n", op, err);
        NORV_IPC_ATOMIC_STORE(&thread_info->is_running, false);
        return NORV_STATUS_ERROR;
    }
    pthread_detach(thread);
    thread_info->thread_hdl = (void*)(uintptr_t)thread;
    return NORV_STATUS_OK;
}

void NorvIpc_CancelThread(NorvIpc_ThreadInfo* thread_info) {
    static const char* const op = "NorvIpc_CancelThread";
    NORV_IPC_LOG_INFO("%s \n", op);
    if (thread_info == NULL) {
        NORV_IPC_LOG_ERR("%s NULL thread ptr\n", op);
        return;
    }
    NORV_IPC_ATOMIC_STORE(&thread_info->is_running, false);
}

NorvIpc_IpcMessage* NorvIpc_BuildIpcMessage(const NorvIpc_Command cmd,
                                            const norv_statusCode_t status, const uint8_t* in_buf,
                                            const uint32_t in_buf_len) {
    static const char* const op = "NorvIpc_BuildIpcMessage";
    if (in_buf == NULL && in_buf_len != 0) {
        NORV_IPC_LOG_ERR("%s: NULL buffer provided with non-zero length", op);
        return NULL;
    }
    if (in_buf_len > NORV_IPC_MAX_MSG_BUF_LEN) {
        NORV_IPC_LOG_ERR("%s: Buffer length %u exceeds maximum allowed size %u", op, in_buf_len,
                         NORV_IPC_MAX_MSG_BUF_LEN);
        return NULL;
    }
    const size_t size = (size_t)NORV_IPC_HEADER_SIZE + in_buf_len; /* at most 8 + 1 MiB */
    NorvIpc_IpcMessage* msg = (NorvIpc_IpcMessage*)nng_alloc(size);
    if (msg == NULL) {
        NORV_IPC_LOG_ERR("%s: Failed to allocate %u bytes for IPC message", op, (unsigned)size);
        return NULL;
    }
    memset(msg, 0, NORV_IPC_HEADER_SIZE);
    msg->cmd = (uint8_t)cmd;
    msg->status = (uint8_t)status;
    msg->buf_len = in_buf_len;
    if (in_buf_len != 0) {
        memcpy(NORV_IPC_PAYLOAD(msg), in_buf, in_buf_len);
    }
    NORV_IPC_LOG_DEBUG("%s: Successfully built IPC message (cmd=%d, status=%d, len=%u)", op,
                       (int)cmd, (int)status, in_buf_len);
    return msg;
}

NorvIpc_IpcEvent* NorvIpc_BuildIpcEvent(NorvIpc_EventId event_id, const uint8_t* in_buf,
                                        uint32_t in_buf_len) {
    static const char* const op = "NorvIpc_BuildIpcEvent";
    const uint32_t len = in_buf == NULL ? 0u : in_buf_len;
    /* The record's size must itself fit the 32-bit length peers read it with. */
    if (len > NORV_IPC_MAX_RECORD_PAYLOAD) {
        NORV_IPC_LOG_ERR("%s failed with malloc\n", op);
        return NULL;
    }
    const size_t size = (size_t)((uint64_t)NORV_IPC_HEADER_SIZE + len);
    NorvIpc_IpcEvent* event = (NorvIpc_IpcEvent*)nng_alloc(size);
    if (event == NULL) {
        NORV_IPC_LOG_ERR("%s failed with malloc\n", op);
        return NULL;
    }
    memset(event, 0, NORV_IPC_HEADER_SIZE);
    event->event_id = (uint8_t)event_id;
    event->buf_len = len;
    if (len != 0) {
        memcpy(NORV_IPC_PAYLOAD(event), in_buf, len);
    }
    return event;
}

/* Writes the record into a body of exactly NORV_IPC_HEADER_SIZE + len bytes. */
static void FillRecord(uint8_t* body, uint8_t first, uint8_t second, const uint8_t* payload,
                       uint32_t len) {
    NorvIpc_IpcMessage header; /* an event's header has the same layout, with second 0 */
    memset(&header, 0, sizeof(header));
    header.cmd = first;
    header.status = second;
    header.buf_len = len;
    memcpy(body, &header, sizeof(header));
    if (len != 0) {
        memcpy(body + NORV_IPC_HEADER_SIZE, payload, len);
    }
}

nng_msg* NorvIpc_BuildRecordMsg(uint8_t first, uint8_t second, const uint8_t* payload,
                                uint32_t len) {
    nng_msg* msg = NULL;
    if (nng_msg_alloc(&msg, (size_t)NORV_IPC_HEADER_SIZE + len) != 0) {
        return NULL;
    }
    FillRecord((uint8_t*)nng_msg_body(msg), first, second, payload, len);
    return msg;
}

int NorvIpc_WriteRecordMsg(nng_msg* msg, uint8_t first, uint8_t second, const uint8_t* payload,
                           uint32_t len) {
    /* Usually the request's own buffer is large enough: no allocation, nothing copied twice. */
    const int rv = nng_msg_realloc(msg, (size_t)NORV_IPC_HEADER_SIZE + len);
    if (rv == 0) {
        FillRecord((uint8_t*)nng_msg_body(msg), first, second, payload, len);
    }
    return rv;
}

nng_msg* NorvIpc_BuildEventMsg(NorvIpc_EventId event_id, const uint8_t* in_buf,
                               uint32_t in_buf_len) {
    const uint32_t len = in_buf == NULL ? 0u : in_buf_len;
    if (len > NORV_IPC_MAX_RECORD_PAYLOAD) {
        return NULL;
    }
    return NorvIpc_BuildRecordMsg((uint8_t)event_id, 0, in_buf, len);
}

const char* NorvIpc_GetStateStr(NorvIpc_InternalState state) {
    for (size_t i = 0; i < sizeof(ipc_states) / sizeof(ipc_states[0]); ++i) {
        if (ipc_states[i].state == state) {
            return ipc_states[i].name;
        }
    }
    return "UNKNOWN";
}

norv_statusCode_t NorvIpc_MapNngErrors(int ret) {
    if (ret >= 0 && ret <= 31) {
        return (norv_statusCode_t)(NORV_STATUS_IPC_OK + ret);
    }
    if (ret == NNG_EINTERNAL) {
        return NORV_STATUS_IPC_EINTERNAL;
    }
    NORV_IPC_LOG_ERR("%s: unknown nng error %d", "NorvIpc_MapNngErrors", ret);
    return NORV_STATUS_ERROR;
}

void NorvIpcSvc_ConfigUrls(NorvIpcSvc_Urls* url_in, uint8_t num_pub_urls) {
    NORV_IPC_ATOMIC_STORE(&g_ipc_urls, url_in);
    NORV_IPC_ATOMIC_STORE(&g_num_pub_urls, num_pub_urls);
    NORV_IPC_LOG_DEBUG("%s done\n", "NorvIpcSvc_ConfigUrls");
}
