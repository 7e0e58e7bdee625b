/*
 * velm_ipc_utils.c - owns the URL configuration (g_ipc_urls, g_num_pub_urls) and the helpers every
 * layer uses: detached threads with a run flag, the record builders, state and status names, the
 * NNG error mapping and the URL check.
 */
#include <pthread.h>
#include <string.h>

#include "internal/velm_ipc_logging.h"
#include "internal/velm_ipc_platform.h"
#include "internal/velm_ipc_utils_internal.h"
#include "velm_ipc_nng.h"
#include "velm_ipc_utils.h"

/* Points at the struct handed to NorvIpcSvc_ConfigUrls, not at a copy; NULL until that call. Read
   and written through the atomic macros. */
NorvIpcSvc_Urls* g_ipc_urls = NULL;
/* Number of NORV_IPC_SVC_PUB_URL entries in use, stored just as the caller gave it. It can exceed
   the array, so a reader has to stop at NORV_IPC_SVC_MAX_PUB_URLS as NorvIpcSvc_CheckUrls does. */
uint8_t g_num_pub_urls = 0;

/* Largest payload whose record (8 + length) still fits the 32-bit length of the wire. */
#define NORV_IPC_MAX_RECORD_PAYLOAD (UINT32_MAX - NORV_IPC_HEADER_SIZE)

/* Searched by value, so neither the order of the rows nor the numbers of the enumerators matter. A
   state without a row here is shown as "UNKNOWN". */
static const struct {
    NorvIpc_InternalState state;
    const char* name;
} ipc_states[] = {
    {DEINIT, "DEINIT"},           {INIT, "INIT"}, {SEND, "SEND"}, {RECV, "RECV"},
    {WAIT_RESULT, "WAIT_RESULT"},
};

/* Starts func on a detached thread with thread_info as its argument. The body shares that struct
   with the caller for the run flag, so it must stay valid until the body has returned, not merely
   until this call has. */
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
    /* pthread_create returns the error number itself and does not set errno, which is why err is
       what gets logged. */
    int err = pthread_create(&thread, NULL, func, thread_info);
    if (err != 0) {
        NORV_IPC_LOG_ERR("%s thread_create failed with %d\n", op, err);
        /* No thread came into being, so the flag is taken back; otherwise the record would claim a
           running thread. */
        NORV_IPC_ATOMIC_STORE(&thread_info->is_running, false);
        return NORV_STATUS_ERROR;
    }
    /* Nobody joins these threads: detaching lets the system free each one's resources when its
       body returns. */
    pthread_detach(thread);
    /* Kept as an opaque value. The thread is detached, so the handle must not be joined, and the
       id may be reused once the thread has ended. */
    thread_info->thread_hdl = (void*)(uintptr_t)thread;
    return NORV_STATUS_OK;
}

/* Only asks the thread to stop: it clears the flag that NorvIpc_CreateThread set and returns at
   once. The body has to poll is_running, and one that is blocked in a call notices the change only
   after that call returns. A caller that needs the thread gone must learn it in some other way
   before releasing thread_info. */
void NorvIpc_CancelThread(NorvIpc_ThreadInfo* thread_info) {
    static const char* const op = "NorvIpc_CancelThread";
    NORV_IPC_LOG_INFO("%s \n", op);
    if (thread_info == NULL) {
        NORV_IPC_LOG_ERR("%s NULL thread ptr\n", op);
        return;
    }
    NORV_IPC_ATOMIC_STORE(&thread_info->is_running, false);
}

/* Builds a request or reply record in one block, header first and payload right behind it. The
   payload is copied, so in_buf may be reused afterwards. The caller owns the block and frees it
   with nng_free, giving the full size: 3 payload bytes mean 8 + 3 = 11. NULL is returned for bad
   arguments and for lack of memory alike. */
NorvIpc_IpcMessage* NorvIpc_BuildIpcMessage(const NorvIpc_Command cmd,
                                            const norv_statusCode_t status, const uint8_t* in_buf,
                                            const uint32_t in_buf_len) {
    static const char* const op = "NorvIpc_BuildIpcMessage";
    /* NULL with length 0 is fine and gives a header-only record; NULL with a length is a caller's
       mistake and is refused, unlike in NorvIpc_BuildIpcEvent. */
    if (in_buf == NULL && in_buf_len != 0) {
        NORV_IPC_LOG_ERR("%s: NULL buffer provided with non-zero length", op);
        return NULL;
    }
    /* Checked before the size is computed, so the sum below stays small and cannot overflow. */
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
    /* Clears header bytes that no field assignment below covers, so no stale heap contents reach
       the peer. The payload area needs no clearing because the copy fills it completely. */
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

/* Event counterpart of NorvIpc_BuildIpcMessage, with the same ownership: free it with nng_free and
   the size 8 + buf_len. The payload is bounded by what the 32-bit record length can express, not
   by NORV_IPC_MAX_MSG_BUF_LEN. */
NorvIpc_IpcEvent* NorvIpc_BuildIpcEvent(NorvIpc_EventId event_id, const uint8_t* in_buf,
                                        uint32_t in_buf_len) {
    static const char* const op = "NorvIpc_BuildIpcEvent";
    /* A NULL buffer means an event without payload, whatever length came with it; buf_len in the
       record is then 0, so header and contents agree. */
    const uint32_t len = in_buf == NULL ? 0u : in_buf_len;
    /* The record's size must itself fit the 32-bit length peers read it with. */
    if (len > NORV_IPC_MAX_RECORD_PAYLOAD) {
        NORV_IPC_LOG_ERR("%s failed with malloc\n", op);
        return NULL;
    }
    /* Summed in 64 bits; after the check above the largest result is 4294967295, which still fits
       a 32-bit size_t. */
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
    /* Assembled in a local struct and copied as bytes, so body needs no particular alignment. */
    NorvIpc_IpcMessage header; /* an event's header has the same layout, with second 0 */
    memset(&header, 0, sizeof(header));
    header.cmd = first;
    header.status = second;
    header.buf_len = len;
    memcpy(body, &header, sizeof(header));
    /* Skipped for an empty record because payload may then be NULL, which memcpy must not be given
       even with length 0. */
    if (len != 0) {
        memcpy(body + NORV_IPC_HEADER_SIZE, payload, len);
    }
}

/* Builds the record directly in an NNG message, sparing the copy that a block from nng_alloc would
   need before sending. len is not checked here; limits are up to the caller, as in
   NorvIpc_BuildEventMsg. The caller owns the result and must free it or pass it on with a
   successful send. */
nng_msg* NorvIpc_BuildRecordMsg(uint8_t first, uint8_t second, const uint8_t* payload,
                                uint32_t len) {
    nng_msg* msg = NULL;
    if (nng_msg_alloc(&msg, (size_t)NORV_IPC_HEADER_SIZE + len) != 0) {
        return NULL;
    }
    FillRecord((uint8_t*)nng_msg_body(msg), first, second, payload, len);
    return msg;
}

/* Turns an existing message into a record, replacing its body. The resize may move the body and
   FillRecord overwrites it, so payload must not point into msg. Returns 0 or NNG's error code; on
   an error nothing is written and msg is not freed here, so it stays with the caller. */
int NorvIpc_WriteRecordMsg(nng_msg* msg, uint8_t first, uint8_t second, const uint8_t* payload,
                           uint32_t len) {
    /* Usually the request's own buffer is large enough: no allocation, nothing copied twice. */
    const int rv = nng_msg_realloc(msg, (size_t)NORV_IPC_HEADER_SIZE + len);
    if (rv == 0) {
        FillRecord((uint8_t*)nng_msg_body(msg), first, second, payload, len);
    }
    return rv;
}

/* Like NorvIpc_BuildIpcEvent, but gives an nng_msg: a NULL in_buf again means no payload. It logs
   nothing, so a NULL result, whether from an oversized payload or a failed allocation, is the
   caller's to report. */
nng_msg* NorvIpc_BuildEventMsg(NorvIpc_EventId event_id, const uint8_t* in_buf,
                               uint32_t in_buf_len) {
    const uint32_t len = in_buf == NULL ? 0u : in_buf_len;
    if (len > NORV_IPC_MAX_RECORD_PAYLOAD) {
        return NULL;
    }
    /* The second header byte is 0 because an event carries no status. */
    return NorvIpc_BuildRecordMsg((uint8_t)event_id, 0, in_buf, len);
}

/* Returns a constant string that must not be freed; it is never NULL, so it can go straight into a
   log format. */
const char* NorvIpc_GetStateStr(NorvIpc_InternalState state) {
    for (size_t i = 0; i < sizeof(ipc_states) / sizeof(ipc_states[0]); ++i) {
        if (ipc_states[i].state == state) {
            return ipc_states[i].name;
        }
    }
    return "UNKNOWN";
}

/* Relies on the NORV_STATUS_IPC_ codes following NORV_STATUS_IPC_OK in the order of NNG's own
   numbers. NNG_ECLOSED is 7, so it becomes NORV_STATUS_IPC_OK + 7, which is
   NORV_STATUS_IPC_ECLOSED. Inserting or reordering codes in that run would silently shift the
   mapping. */
norv_statusCode_t NorvIpc_MapNngErrors(int ret) {
    if (ret >= 0 && ret <= 31) {
        return (norv_statusCode_t)(NORV_STATUS_IPC_OK + ret);
    }
    /* NNG_EINTERNAL lies far outside the run of small numbers, so the offset cannot reach it and
       it is mapped by hand. */
    if (ret == NNG_EINTERNAL) {
        return NORV_STATUS_IPC_EINTERNAL;
    }
    /* Codes with NNG's system or transport flag set also end up here; the number survives only in
       this log line. */
    NORV_IPC_LOG_ERR("%s: unknown nng error %d", "NorvIpc_MapNngErrors", ret);
    return NORV_STATUS_ERROR;
}

const char* NorvIpc_StatusName(norv_statusCode_t status) {
    /* No default: -Wswitch then fails the build when velm_status.h gains a code not named here,
     * and the name is the enumerator's own spelling. */
#define NORV_IPC_STATUS_CASE(code) \
    case code:                     \
        return #code
    /* The macro turns each label into its own text, so NORV_STATUS_BUSY gives "NORV_STATUS_BUSY".
       Two enumerators with the same value cannot both be listed, as duplicate case labels do not
       compile. */
    switch (status) {
        NORV_IPC_STATUS_CASE(NORV_STATUS_OK);
        NORV_IPC_STATUS_CASE(NORV_STATUS_ERROR);
        NORV_IPC_STATUS_CASE(NORV_STATUS_INVALID_PARAMETER);
        NORV_IPC_STATUS_CASE(NORV_STATUS_NO_MEMORY);
        NORV_IPC_STATUS_CASE(NORV_STATUS_BUSY);
        NORV_IPC_STATUS_CASE(NORV_STATUS_TIMEOUT);
        NORV_IPC_STATUS_CASE(NORV_STATUS_ALREADY_INITIALIZED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_UNINITIALIZED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_TRY_AGAIN);
        NORV_IPC_STATUS_CASE(NORV_STATUS_NOT_SUPPORTED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_UNKNOWN);
        NORV_IPC_STATUS_CASE(NORV_STATUS_NULL_POINTER);
        NORV_IPC_STATUS_CASE(NORV_STATUS_INVALID_REQUEST);
        NORV_IPC_STATUS_CASE(NORV_STATUS_BAD_VALUE_MW);
        NORV_IPC_STATUS_CASE(NORV_STATUS_NOT_FOUND);
        NORV_IPC_STATUS_CASE(NORV_STATUS_PARTIAL_SUCCESS);
        NORV_IPC_STATUS_CASE(NORV_STATUS_PERMISSION_DENIED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_ALREADY_EXISTS);
        NORV_IPC_STATUS_CASE(NORV_STATUS_RESOURCE_EXHAUSTED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CJSON_PARSE_FAILED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CJSON_SERIALIZE_FAILED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_OK);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EINTR);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ENOMEM);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EINVAL);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EBUSY);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ETIMEDOUT);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ECONNREFUSED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ECLOSED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EAGAIN);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ENOTSUP);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EADDRINUSE);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ESTATE);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ENOENT);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EPROTO);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EUNREACHABLE);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EADDRINVAL);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EPERM);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EMSGSIZE);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ECONNRESET);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ECONNABORTED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ECANCELED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ENOFILES);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ENOSPC);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EEXIST);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EREADONLY);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EWRITEONLY);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ECRYPTO);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EPEERAUTH);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ENOARG);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EAMBIGUOUS);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EBADTYPE);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_ECONNSHUT);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_EINTERNAL);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_SOCKET_ALREADY_EXISTED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_SOCKET_INDEX_ASSIGNED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_SOCKET_PARSE_ERROR);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_SOCKET_INDEX_ASSIGN_FAILED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_SOCKET_INDEX_NOT_FOUND);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_SOCKET_HEARTBEAT_RECEIVED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_IPC_SOCKET_COMMAND_UNSUPPORTED);
        NORV_IPC_STATUS_CASE(NORV_AGENT_PAYLOAD_PARSE_FAILURE);
        NORV_IPC_STATUS_CASE(NORV_AGENT_CUSTOM_PROTOCOL_PAYLOAD_PARSE_FAILURE);
        NORV_IPC_STATUS_CASE(NORV_AGENT_REGISTRY_DEVICE_NOT_FOUND);
        NORV_IPC_STATUS_CASE(NORV_AGENT_REGISTRY_DEVICE_ADD_FAILURE);
        NORV_IPC_STATUS_CASE(NORV_AGENT_REGISTRY_DEVICE_DELETE_FAILURE);
        NORV_IPC_STATUS_CASE(NORV_AGENT_REGISTRY_DEVICE_INVALID);
        NORV_IPC_STATUS_CASE(NORV_STATUS_INVALID_MESSAGE_TYPE);
        NORV_IPC_STATUS_CASE(NORV_STATUS_INVALID_JSON_OBJECT);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CUSTOM_PLUGIN_ERROR);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CUSTOM_PLUGIN_NOT_FOUND);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CUSTOM_PLUGIN_CLIENT_NOT_CONNECTED);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CUSTOM_PLUGIN_CONNECTION_ERROR);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CUSTOM_PLUGIN_SUBSCRIBE_ERROR);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CUSTOM_PLUGIN_CLIENT_NAME_INVALID);
        NORV_IPC_STATUS_CASE(NORV_STATUS_CUSTOM_PLUGIN_RESPONSE_INVALID);
    }
#undef NORV_IPC_STATUS_CASE
    /* Reached by a number that is no listed code, such as one cast from a peer's byte. The text
       equals that of the real NORV_STATUS_UNKNOWN, so the name alone does not tell the two apart. */
    return "NORV_STATUS_UNKNOWN";
}

/* The schemes callers are told about, and tcp:// with its address family fixed (the listener guard
 * knows those too); NNG's other transports are not used by the library. */
static const char* const url_schemes[] = {"ipc://", "tcp://", "inproc://", "tcp4://", "tcp6://"};

const char* NorvIpc_UrlProblem(const char* url) {
    if (url == NULL) {
        return "is missing: give an ipc://, tcp:// or inproc:// URL";
    }
    /* Checked first: a URL of our own that does not fit its field must never be cut to one that
     * names another address. */
    if (strnlen(url, NORV_IPC_SVC_URL_SIZE) >= NORV_IPC_SVC_URL_SIZE) {
        return "is longer than 63 characters: ipc://, tcp:// and inproc:// URLs have at most 63";
    }
    for (size_t i = 0; i < sizeof(url_schemes) / sizeof(url_schemes[0]); ++i) {
        if (strncmp(url, url_schemes[i], strlen(url_schemes[i])) == 0) {
            return NULL;
        }
    }
    return "has no scheme: it must start with ipc://, tcp:// or inproc://";
}

/* Wraps NorvIpc_UrlProblem for callers that want a status and a log line. op names the caller in
   that line and may be NULL. */
norv_statusCode_t NorvIpc_CheckUrl(const char* op, const char* url) {
    const char* problem = NorvIpc_UrlProblem(url);
    if (problem == NULL) {
        return NORV_STATUS_OK;
    }
    /* Both strings are replaced when NULL, since %s must not be given a null pointer. */
    NORV_IPC_LOG_ERR("%s: refusing URL \"%s\": %s", op != NULL ? op : "NorvIpc_CheckUrl",
                     url != NULL ? url : "(null)", problem);
    return NORV_STATUS_INVALID_PARAMETER;
}

/* A configured field: not NUL-terminated within the field counts as too long, and the log line
 * shows the field's bytes only. */
static norv_statusCode_t CheckUrlField(const char* op, const char field[NORV_IPC_SVC_URL_SIZE]) {
    /* An empty field means the URL is not configured, which is no error. */
    if (field[0] == '\0') {
        return NORV_STATUS_OK;
    }
    /* Must come before NorvIpc_CheckUrl, whose log line prints up to a NUL and would run past an
       unterminated field. NorvIpc_UrlProblem can take such a field: its strnlen stops at the
       field's size and the too-long answer is returned before any other reading. */
    if (memchr(field, '\0', NORV_IPC_SVC_URL_SIZE) == NULL) {
        NORV_IPC_LOG_ERR("%s: refusing URL \"%.*s...\": %s", op, NORV_IPC_SVC_URL_SIZE, field,
                         NorvIpc_UrlProblem(field));
        return NORV_STATUS_INVALID_PARAMETER;
    }
    return NorvIpc_CheckUrl(op, field);
}

/* Checks the configured URLs for one of two uses: with bus only the in-process publish URL,
   otherwise the async, sync and publish URLs in that order. It stops at the first bad one, so a
   single call logs at most one problem. No configuration at all counts as fine. */
norv_statusCode_t NorvIpcSvc_CheckUrls(const char* op, bool bus) {
    const NorvIpcSvc_Urls* urls = NORV_IPC_ATOMIC_LOAD(&g_ipc_urls);
    if (urls == NULL) {
        return NORV_STATUS_OK;
    }
    if (bus) {
        return CheckUrlField(op, urls->NORV_IPC_SVC_INPROC_PUB_URL);
    }
    norv_statusCode_t status = CheckUrlField(op, urls->NORV_IPC_SVC_ASYNC_URL);
    if (status == NORV_STATUS_OK) {
        status = CheckUrlField(op, urls->NORV_IPC_SVC_SYNC_URL);
    }
    const int count = NORV_IPC_ATOMIC_LOAD(&g_num_pub_urls);
    /* Bounded by the array as well as by the count: a configured count of 200 still reads no entry
       beyond NORV_IPC_SVC_MAX_PUB_URLS. */
    for (int j = 0; j < count && j < NORV_IPC_SVC_MAX_PUB_URLS && status == NORV_STATUS_OK; ++j) {
        status = CheckUrlField(op, urls->NORV_IPC_SVC_PUB_URL[j]);
    }
    return status;
}

/* Keeps the pointer and copies nothing: url_in must stay valid for as long as the library may read
   it, and later edits to the struct are seen by readers. Nothing is validated here; bad URLs are
   reported by NorvIpcSvc_CheckUrls. Passing NULL removes the configuration. */
void NorvIpcSvc_ConfigUrls(NorvIpcSvc_Urls* url_in, uint8_t num_pub_urls) {
    NORV_IPC_ATOMIC_STORE(&g_ipc_urls, url_in);
    NORV_IPC_ATOMIC_STORE(&g_num_pub_urls, num_pub_urls);
    NORV_IPC_LOG_DEBUG("%s done\n", "NorvIpcSvc_ConfigUrls");
}
