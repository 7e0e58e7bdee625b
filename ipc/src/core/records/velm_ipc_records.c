/*
 * velm_ipc_records.c - the checks of an incoming request record, of a received event record and of
 * a received answer (see internal/velm_ipc_records.h).
 */
#include <stddef.h>
#include <string.h>

#include "internal/velm_ipc_records.h"

/* Both records have one shape (velm_ipc_common_types.h pins it): the first byte names the command
 * or the event, a 32-bit length at offset 4 counts the payload after the 8-byte header, so the one
 * check serves all three. */
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcEvent, buf_len) == offsetof(NorvIpc_IpcMessage, buf_len),
                       "both records keep their length at one offset");

/* Fills what the header tells, as far as it could be read; *out is zeroed first. The payload is
 * set only for a record whose size matches its length. */
static NorvIpc_RecordCheck DecodeRecord(const void* data, size_t size, NorvIpc_Record* out) {
    memset(out, 0, sizeof(*out));
    if (data == NULL) {
        return NORV_IPC_RECORD_NULL;
    }
    if (size < NORV_IPC_HEADER_SIZE) {
        return NORV_IPC_RECORD_TOO_SHORT;
    }
    /* copied: the buffer need not be aligned */
    memcpy(&out->buf_len, (const uint8_t*)data + offsetof(NorvIpc_IpcMessage, buf_len),
           sizeof(out->buf_len));
    out->id = *(const uint8_t*)data;
    out->expected_size = (uint64_t)NORV_IPC_HEADER_SIZE + out->buf_len;
    if ((uint64_t)size != out->expected_size) {
        return NORV_IPC_RECORD_SIZE_MISMATCH;
    }
    out->payload = out->buf_len != 0 ? (const uint8_t*)data + NORV_IPC_HEADER_SIZE : NULL;
    return NORV_IPC_RECORD_OK;
}

NorvIpc_RecordCheck NorvIpc_DecodeIpcRequest(const void* data, size_t size, NorvIpc_Record* out) {
    return DecodeRecord(data, size, out);
}

NorvIpc_RecordCheck NorvIpc_DecodeIpcEvent(const void* data, size_t size, NorvIpc_Record* out) {
    return DecodeRecord(data, size, out);
}

NorvIpc_RecordCheck NorvIpc_DecodeIpcAnswer(const void* data, size_t size, NorvIpc_Command cmd,
                                            NorvIpc_Record* out) {
    const NorvIpc_RecordCheck check = DecodeRecord(data, size, out);
    if (check != NORV_IPC_RECORD_OK) {
        return check;
    }
    /* the payload is handed out only with an accepted answer */
    const uint8_t* payload = out->payload;
    out->payload = NULL;
    /* the status byte lies inside the header DecodeRecord has accepted */
    out->status = ((const uint8_t*)data)[offsetof(NorvIpc_IpcMessage, status)];
    if (out->id != (uint8_t)cmd) {
        return NORV_IPC_RECORD_WRONG_COMMAND;
    }
    if (out->buf_len > NORV_IPC_MAX_MSG_BUF_LEN) {
        return NORV_IPC_RECORD_TOO_LARGE;
    }
    out->payload = payload;
    return NORV_IPC_RECORD_OK;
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
