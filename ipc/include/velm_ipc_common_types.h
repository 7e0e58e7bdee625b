/*
 * velm_ipc_common_types.h - what crosses the process boundary: the request/response and event
 * records, the command and event numbers, the host's URL configuration, and the handler type the
 * transports dispatch to.
 *
 * Client programs build and parse the same records, so their layout is a protocol: it is checked at
 * compile time below and must never change.
 */
#ifndef VELM_IPC_COMMON_TYPES_H
#define VELM_IPC_COMMON_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "velm_ipc_export.h"
#include "velm_status.h"

NORV_IPC_BEGIN_DECLS

/* Header of every request and response on the request/reply sockets; buf_len payload bytes follow
 * at offset 8. In a request `status` is not read. Multi-byte fields are in host byte order. */
typedef struct NorvIpc_IpcMessage_t {
    uint8_t cmd;
    uint8_t status; /* low eight bits of the norv_statusCode_t */
    uint8_t pad1;
    uint8_t pad2;
    uint32_t buf_len;
} NorvIpc_IpcMessage;

/* Header of every published event (publish sockets and in-process bus); payload at offset 8. */
typedef struct NorvIpc_IpcEvent_t {
    uint8_t event_id;
    uint8_t pad1;
    uint8_t pad2;
    uint8_t pad3;
    uint32_t buf_len;
} NorvIpc_IpcEvent;

#define NORV_IPC_HEADER_SIZE 8u
/* Largest payload NorvIpc_BuildIpcMessage accepts (exactly 1 MiB is allowed). */
#define NORV_IPC_MAX_MSG_BUF_LEN 0x100000u
/* Payload of a record: the bytes that follow its eight-byte header. */
#define NORV_IPC_PAYLOAD(record) ((uint8_t*)(record) + NORV_IPC_HEADER_SIZE)

NORV_IPC_STATIC_ASSERT(sizeof(NorvIpc_IpcMessage) == 8, "IPC message header is 8 bytes");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcMessage, cmd) == 0, "cmd at offset 0");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcMessage, status) == 1, "status at offset 1");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcMessage, pad1) == 2, "pad1 at offset 2");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcMessage, pad2) == 3, "pad2 at offset 3");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcMessage, buf_len) == 4, "buf_len at offset 4");
NORV_IPC_STATIC_ASSERT(sizeof(NorvIpc_IpcEvent) == 8, "IPC event header is 8 bytes");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcEvent, event_id) == 0, "event_id at offset 0");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcEvent, pad1) == 1, "pad1 at offset 1");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcEvent, pad2) == 2, "pad2 at offset 2");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcEvent, pad3) == 3, "pad3 at offset 3");
NORV_IPC_STATIC_ASSERT(offsetof(NorvIpc_IpcEvent, buf_len) == 4, "buf_len at offset 4");

/* Commands 0..63 are dispatched through the command table; the names are conventions of the
 * services and clients, the library gives none of them a meaning. Unnamed numbers (4..28, 43..55)
 * are the ones a new service takes for its own commands (the README's table). */
typedef enum {
    NORV_IPC_SVC_SYNC_CMD_START = 0,
    NORV_IPC_SVC_SYNC_SEND_MQTT_MSG_TO_PROXY = 1,
    NORV_IPC_SVC_SYNC_SEND_MQTT_SUB_TO_PROXY = 2,
    NORV_IPC_SVC_SYNC_SEND_MQTT_UNSUB_TO_PROXY = 3,
    NORV_IPC_SVC_STOP_EVENT_GENERATOR = 29,
    NORV_IPC_SVC_ASYNC_CMD_START = 30,
    NORV_IPC_SVC_SEND_REQ_TO_CDMB = 31,
    NORV_IPC_SVC_SEND_REQ_FROM_RE = 32,
    NORV_IPC_SVC_SEND_QUERY_FROM_RE = 33,
    NORV_IPC_SVC_SEND_MQTT_MSG_FROM_AGENT = 35,
    NORV_IPC_SVC_SEND_MQTT_MSG_FROM_PLWP = 36,
    NORV_IPC_SVC_SEND_MQTT_MSG_FROM_PWIFI = 37,
    NORV_IPC_SVC_SEND_MQTT_MSG_FROM_LOG = 38,
    NORV_IPC_SVC_SEND_MQTT_MSG_FROM_OTA = 39,
    NORV_IPC_SVC_SEND_MQTT_MSG_TO_PROXY = 40,
    NORV_IPC_SVC_SEND_DEVICE_ONBOARDING = 41,
    NORV_IPC_SVC_SEND_DEPROVISIONING_STATUS = 42,
    NORV_IPC_SVC_TEST_CMD = 56,
    NORV_IPC_SVC_TEST_CMD_1 = 57,
    NORV_IPC_SVC_TEST_CMD_2 = 58,
    NORV_IPC_SVC_START_EVENT_GENERATOR = 59,
    NORV_IPC_CUSTOM_PLUGIN_EVENT = 60,
    NORV_IPC_SOCKET_INDEX_REQUEST = 61,
    NORV_IPC_SOCKET_HEARTBEAT_REQUEST = 62,
    NORV_IPC_SVC_MAX_CMD = 63 /* the largest accepted command, not one past it */
} NorvIpc_Command;

/* Event numbers; the library publishes any value. Ranges: public < 32, adapter from 100, internal
 * from 150, all below 200. A new service's public events take unnamed numbers (12..27). */
typedef enum {
    NORV_IPC_EVENT_SAMPLE = 0,
    NORV_IPC_EVENT_DEVICE_CAP_MSG_READY = 1,
    NORV_IPC_EVENT_CDMB_REPORT = 2,
    NORV_IPC_EVENT_DEVICE_UPDATE_TO_RE = 3,
    NORV_IPC_EVENT_MQTT_GENERAL_TOPIC = 4,
    NORV_IPC_EVENT_MQTT_CONTROL_TOPIC = 5,
    NORV_IPC_EVENT_MQTT_SETUP_TOPIC = 6,
    NORV_IPC_EVENT_MQTT_LOG_TOPIC = 7,
    NORV_IPC_EVENT_MQTT_OTA_TOPIC = 8,
    NORV_IPC_EVENT_PROVISIONING_TASK_TO_SDK_CLIENT = 9,
    NORV_IPC_EVENT_DEPROVISIONING_TASK_TO_SDK_CLIENT = 10,
    NORV_IPC_EVENT_CUSTOM_PLUGIN = 11,
    NORV_IPC_EVENT_GENERATOR_TEST = 28,
    NORV_IPC_EVENT_TEST_1 = 29,
    NORV_IPC_EVENT_TEST_2 = 30,
    NORV_IPC_EVENT_TEST_3 = 31,
    NORV_IPC_EVENT_PUBLIC_END = 32,
    NORV_IPC_ADPT_EVENT_START = 100,
    NORV_IPC_INTERNAL_EVENT_START = 150,
    NORV_IPC_EVENT_MAX = 200
} NorvIpc_EventId;

NORV_IPC_STATIC_ASSERT(sizeof(NorvIpc_Command) == 4, "commands are 32-bit");
NORV_IPC_STATIC_ASSERT(sizeof(NorvIpc_EventId) == 4, "event ids are 32-bit");

#define NORV_IPC_SVC_URL_SIZE 64
#define NORV_IPC_SVC_MAX_PUB_URLS 7

/* The host's socket configuration. Each entry is a NUL-terminated NNG URL starting with ipc://,
 * tcp:// or inproc:// (at most 63 characters; NorvIpc_UrlProblem in velm_ipc_utils.h checks one).
 * NorvIpcSvc_Start needs all of them that it reads: the asynchronous URL, the synchronous URL, the
 * first num_pub_urls publish URLs (1 to 7, as given to NorvIpcSvc_ConfigUrls; the others are not
 * read) and the in-process bus address (e.g. "inproc://NAME"). An empty one is no way of leaving
 * a socket out: Start fails on it (velm_ipc_svc.h says with which status). The library keeps a
 * pointer to the host's record, not a copy, so the record must outlive the service. */
typedef struct NorvIpcSvc_Urls_t {
    char NORV_IPC_SVC_ASYNC_URL[NORV_IPC_SVC_URL_SIZE];
    char NORV_IPC_SVC_SYNC_URL[NORV_IPC_SVC_URL_SIZE];
    char NORV_IPC_SVC_PUB_URL[NORV_IPC_SVC_MAX_PUB_URLS][NORV_IPC_SVC_URL_SIZE];
    char NORV_IPC_SVC_INPROC_PUB_URL[NORV_IPC_SVC_URL_SIZE];
} NorvIpcSvc_Urls;

/* State of an asynchronous work item. */
typedef enum { DEINIT = 0, INIT = 1, SEND = 2, RECV = 3, WAIT_RESULT = 4 } NorvIpc_InternalState;

/* A command handler, and the dispatcher the transports call, which has the same shape.
 * in_buf (in_buf_len bytes, NULL only when 0) is valid during the call only. *ret_buf_len and
 * *ret_buf are 0 and NULL on entry; to answer with data set *ret_buf to a malloc'ed buffer and
 * *ret_buf_len to its length: the caller frees it, whatever the status. Handlers run concurrently
 * and must be thread-safe. */
typedef norv_statusCode_t (*NorvIpcSvc_CommandHandler)(NorvIpc_Command cmd, uint32_t in_buf_len,
                                                       const uint8_t* in_buf, uint32_t* ret_buf_len,
                                                       uint8_t** ret_buf);

/* The configuration in use: the host's record (NULL at load) and its publish URL count. */
NORV_IPC_API extern NorvIpcSvc_Urls* g_ipc_urls;
NORV_IPC_API extern uint8_t g_num_pub_urls;

NORV_IPC_END_DECLS

#endif /* VELM_IPC_COMMON_TYPES_H */
