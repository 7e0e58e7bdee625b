/*
 * velm_ipc_records.c - the checks of an incoming request record, of a received event record and of
 * a received answer (see internal/velm_ipc_records.h).
 */
#include <stddef.h>
#include <string.h>

#include "internal/velm_ipc_records.h"

/* Both records have one shape (velm_ipc_common_types.h pins it): the first byte names the command
 * or the event, a 32-bit length at offset 4 counts the payload after the 8-byte header. The
 * verdict enums number their common verdicts alike, so the one check serves all three. */
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcEvent, buf_len) == offsetof(NorvIpc_IpcMessage, buf_len),
                       "both records keep their length at one offset");
NORV_IPC_STATIC_ASSERT(
    (int)NORV_IPC_EVENT_RECORD_NULL == (int)NORV_IPC_REQUEST_NULL &&
        (int)NORV_IPC_EVENT_RECORD_TOO_SHORT == (int)NORV_IPC_REQUEST_TOO_SHORT &&
        (int)NORV_IPC_EVENT_RECORD_SIZE_MISMATCH == (int)NORV_IPC_REQUEST_SIZE_MISMATCH &&
        (int)NORV_IPC_ANSWER_NULL == (int)NORV_IPC_REQUEST_NULL &&
        (int)NORV_IPC_ANSWER_TOO_SHORT == (int)NORV_IPC_REQUEST_TOO_SHORT &&
        (int)NORV_IPC_ANSWER_SIZE_MISMATCH == (int)NORV_IPC_REQUEST_SIZE_MISMATCH,
    "the checks number their common verdicts alike");

/* Fills what the header tells, as far as it could be read; the fields start zeroed. */
static NorvIpc_RequestCheck DecodeRecord(const void* data, size_t size, uint8_t* first,
                                         uint32_t* buf_len, uint64_t* expected_size,
                                         const uint8_t** payload) {
    if (data == NULL) {
        return NORV_IPC_REQUEST_NULL;
    }
    if (size < NORV_IPC_HEADER_SIZE) {
        return NORV_IPC_REQUEST_TOO_SHORT;
    }
    /* copied: the buffer need not be aligned */
    memcpy(buf_len, (const uint8_t*)data + offsetof(NorvIpc_IpcMessage, buf_len), sizeof(*buf_len));
    *first = *(const uint8_t*)data;
    *expected_size = (uint64_t)NORV_IPC_HEADER_SIZE + *buf_len;
    if ((uint64_t)size != *expected_size) {
        return NORV_IPC_REQUEST_SIZE_MISMATCH;
    }
    *payload = *buf_len != 0 ? (const uint8_t*)data + NORV_IPC_HEADER_SIZE : NULL;
    return NORV_IPC_REQUEST_OK;
}

NorvIpc_RequestCheck NorvIpc_DecodeIpcRequest(const void* data, size_t size, NorvIpc_Request* out) {
    memset(out, 0, sizeof(*out));
    uint8_t cmd = 0;
    const NorvIpc_RequestCheck check =
        DecodeRecord(data, size, &cmd, &out->buf_len, &out->expected_size, &out->payload);
    out->cmd = (NorvIpc_Command)cmd;
    return check;
}

NorvIpc_EventCheck NorvIpc_DecodeIpcEvent(const void* data, size_t size, NorvIpc_Event* out) {
    memset(out, 0, sizeof(*out));
    uint8_t event_id = 0;
    const NorvIpc_RequestCheck check =
        DecodeRecord(data, size, &event_id, &out->buf_len, &out->expected_size, &out->payload);
    out->event_id = (NorvIpc_EventId)event_id;
    return (NorvIpc_EventCheck)check;
}

NorvIpc_AnswerCheck NorvIpc_DecodeIpcAnswer(const void* data, size_t size, NorvIpc_Command cmd,
                                            NorvIpc_Answer* out) {
    memset(out, 0, sizeof(*out));
    const uint8_t* payload = NULL;
    const NorvIpc_RequestCheck check =
        DecodeRecord(data, size, &out->cmd, &out->buf_len, &out->expected_size, &payload);
    if (check != NORV_IPC_REQUEST_OK) {
        return (NorvIpc_AnswerCheck)check;
    }
    /* the status byte lies inside the header DecodeRecord has accepted */
    out->status = ((const uint8_t*)data)[offsetof(NorvIpc_IpcMessage, status)];
    if (out->cmd != (uint8_t)cmd) {
        return NORV_IPC_ANSWER_WRONG_COMMAND;
    }
    if (out->buf_len > NORV_IPC_MAX_MSG_BUF_LEN) {
        return NORV_IPC_ANSWER_TOO_LARGE;
    }
    out->payload = payload;
    return NORV_IPC_ANSWER_OK;
}

void NorvIpc_BuildNotDelivered(const uint8_t request_header[NORV_IPC_HEADER_SIZE],
                               uint8_t out[NORV_IPC_NOT_DELIVERED_SIZE]) {
    memset(out, 0, NORV_IPC_HEADER_SIZE);
    out[0] = request_header[0];
    out[1] = (uint8_t)(NORV_STATUS_IPC_EAGAIN & 0xff);
    const uint32_t len = NORV_IPC_HEADER_SIZE;
    memcpy(out + 4, &len, sizeof(len)); /* host order, as every record */
    memcpy(out + NORV_IPC_HEADER_SIZE, request_header, NORV_IPC_HEADER_SIZE);
}

bool NorvIpc_IsNotDelivered(const void* answer, size_t size,
                            const uint8_t request_header[NORV_IPC_HEADER_SIZE]) {
    uint8_t expected[NORV_IPC_NOT_DELIVERED_SIZE];
    if (answer == NULL || size != sizeof(expected) ||
        request_header[1] != NORV_IPC_REQUEST_RESENDABLE) {
        return false;
    }
    NorvIpc_BuildNotDelivered(request_header, expected);
    return memcmp(answer, expected, sizeof(expected)) == 0;
}
