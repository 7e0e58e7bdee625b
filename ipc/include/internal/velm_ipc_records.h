/*
 * velm_ipc_records.h - the one check of an incoming request record, shared by the synchronous and
 * the asynchronous path, the one check of a received event record (listeners and subscribers), and
 * the one check of an answer a client receives. Pure: no logging, no
 * allocation, no global state, so each can be driven by a fuzzer on its own.
 */
#ifndef VELM_IPC_RECORDS_H
#define VELM_IPC_RECORDS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velm_ipc_common_types.h"

NORV_IPC_BEGIN_DECLS

/* The verdict of every check below. The first four apply to any record; the last two only to an
 * answer. */
typedef enum {
    NORV_IPC_RECORD_OK = 0,
    NORV_IPC_RECORD_NULL,          /* no buffer */
    NORV_IPC_RECORD_TOO_SHORT,     /* fewer than 8 bytes */
    NORV_IPC_RECORD_SIZE_MISMATCH, /* size differs from 8 + buf_len */
    NORV_IPC_RECORD_WRONG_COMMAND, /* byte 0 is not the low eight bits of the request's command */
    NORV_IPC_RECORD_TOO_LARGE,     /* a payload above NORV_IPC_MAX_MSG_BUF_LEN */
} NorvIpc_RecordCheck;

/* What a check read of a record, as far as the header could be read. */
typedef struct NorvIpc_Record_t {
    uint8_t id;             /* byte 0: the command of a request or an answer, or the event */
    uint8_t status;         /* byte 1 of an answer: low eight bits of the service's status */
    uint32_t buf_len;       /* the header's payload length */
    const uint8_t* payload; /* at offset 8; NULL when buf_len is 0 or the check failed */
    uint64_t expected_size; /* 8 + buf_len, computed without wrapping */
} NorvIpc_Record;

/* Checks `size` bytes at `data` as one NorvIpc_IpcMessage record and fills *out (which is zeroed
 * first, and filled as far as the header could be read; status is left 0, the service does not
 * read a request's status byte). */
NorvIpc_RecordCheck NorvIpc_DecodeIpcRequest(const void* data, size_t size, NorvIpc_Record* out);

/* Checks `size` bytes at `data` as one NorvIpc_IpcEvent record and fills *out (which is zeroed
 * first, and filled as far as the header could be read). */
NorvIpc_RecordCheck NorvIpc_DecodeIpcEvent(const void* data, size_t size, NorvIpc_Record* out);

/* Checks `size` bytes at `data` as the answer to a request of command `cmd` (a NorvIpc_IpcMessage
 * record no larger than a service can build) and fills *out (zeroed first, and filled as far as the
 * header could be read; payload only when the answer is accepted). */
NorvIpc_RecordCheck NorvIpc_DecodeIpcAnswer(const void* data, size_t size, NorvIpc_Command cmd,
                                            NorvIpc_Record* out);

/* "Not delivered, send again". The status byte of a request is not read by the service; the
 * library's client sets it to NORV_IPC_REQUEST_RESENDABLE, and so says that it takes the answer
 * below for what it is. Where the library can prove that a request never reached the service (its
 * bytes were still queued on a connection NNG will never read from,
 * nng15_defences/velm_ipc_undelivered.h) it answers a request so marked with a record of the
 * request's command, status NORV_STATUS_IPC_EAGAIN and, as its 8-byte payload, the request's own
 * header; the client then sends the request again. A handler never sees a request's status byte, so
 * no answer of a service's handler is mistaken for this one; any other client takes it for an
 * answer with that status (it never marks its requests, so it never gets one). */
#define NORV_IPC_REQUEST_RESENDABLE 0xa5u
#define NORV_IPC_NOT_DELIVERED_SIZE (2u * NORV_IPC_HEADER_SIZE)

/* Writes the "not delivered" answer to the request whose header is request_header into out. */
void NorvIpc_BuildNotDelivered(const uint8_t request_header[NORV_IPC_HEADER_SIZE],
                               uint8_t out[NORV_IPC_NOT_DELIVERED_SIZE]);
/* True when `size` bytes at `answer` are the "not delivered" answer to the request whose header
 * is request_header. */
bool NorvIpc_IsNotDelivered(const void* answer, size_t size,
                            const uint8_t request_header[NORV_IPC_HEADER_SIZE]);

NORV_IPC_END_DECLS

#endif /* VELM_IPC_RECORDS_H */
