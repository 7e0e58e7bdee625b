/*
 * velm_ipc_request.c - the checks of an incoming request record and of a received event record
 * (see internal/velm_ipc_request.h).
 */
#include <string.h>

#include "internal/velm_ipc_request.h"

/* Zeroes out before the first check, so it can be read after each result: on a size mismatch cmd,
   buf_len and expected_size are filled in while payload is still NULL. On success payload points
   into data, so it lives no longer than that buffer. */
NorvIpc_RequestCheck NorvIpc_DecodeIpcRequest(const void* data, size_t size, NorvIpc_Request* out) {
    memset(out, 0, sizeof(*out));
    if (data == NULL) {
        return NORV_IPC_REQUEST_NULL;
    }
    if (size < NORV_IPC_HEADER_SIZE) {
        return NORV_IPC_REQUEST_TOO_SHORT;
    }
    NorvIpc_IpcMessage header; /* copied: the buffer need not be aligned */
    memcpy(&header, data, sizeof(header));
    out->cmd = (NorvIpc_Command)header.cmd;
    out->buf_len = header.buf_len;
    /* Added in 64 bits: a buf_len of 4294967295 gives 4294967303 and cannot wrap round to 7. */
    out->expected_size = (uint64_t)NORV_IPC_HEADER_SIZE + header.buf_len;
    /* Extra bytes are refused like missing ones: buf_len 3 needs a size of exactly 11. */
    if ((uint64_t)size != out->expected_size) {
        return NORV_IPC_REQUEST_SIZE_MISMATCH;
    }
    out->payload = header.buf_len != 0 ? (const uint8_t*)data + NORV_IPC_HEADER_SIZE : NULL;
    return NORV_IPC_REQUEST_OK;
}

/* Follows the same steps as NorvIpc_DecodeIpcRequest; a header-only event is valid and has a NULL
   payload. */
NorvIpc_EventCheck NorvIpc_DecodeIpcEvent(const void* data, size_t size, NorvIpc_Event* out) {
    memset(out, 0, sizeof(*out));
    if (data == NULL) {
        return NORV_IPC_EVENT_RECORD_NULL;
    }
    if (size < NORV_IPC_HEADER_SIZE) {
        return NORV_IPC_EVENT_RECORD_TOO_SHORT;
    }
    NorvIpc_IpcEvent header; /* copied: the buffer need not be aligned */
    memcpy(&header, data, sizeof(header));
    out->event_id = (NorvIpc_EventId)header.event_id;
    out->buf_len = header.buf_len;
    out->expected_size = (uint64_t)NORV_IPC_HEADER_SIZE + header.buf_len;
    if ((uint64_t)size != out->expected_size) {
        return NORV_IPC_EVENT_RECORD_SIZE_MISMATCH;
    }
    out->payload = header.buf_len != 0 ? (const uint8_t*)data + NORV_IPC_HEADER_SIZE : NULL;
    return NORV_IPC_EVENT_RECORD_OK;
}
