/*
 * zb_types.h - the records and enumerations exchanged with the Zigbee middleware.
 *
 * Layouts are fixed to the byte (natural alignment, little-endian): programs share these
 * records with the middleware by address.
 */
#ifndef QUIL_ZB_TYPES_H
#define QUIL_ZB_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <quil/quil_status.h>
#include <quil/zb_zcl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* State of the radio adapter and the adapter events. */
typedef enum quilZb_adapterState QUIL_ZB_ENUM_BASE {
    QUIL_ZB_ADAPTER_OFF = 0,
    QUIL_ZB_ADAPTER_ON = 1,
    QUIL_ZB_ADAPTER_TURNING_ON = 2,
    QUIL_ZB_ADAPTER_TURNING_OFF = 3,
    QUIL_ZB_ADAPTER_UPGRADING = 4,
    QUIL_ZB_ADAPTER_INTERPAN_IN_PROGRESS = 5,
    QUIL_ZB_ADAPTER_SERVICE_READY = 6,
    QUIL_ZB_ADAPTER_ENABLE_CALLBACK = 7,
    QUIL_ZB_ADAPTER_DISABLE_CALLBACK = 8,
    QUIL_ZB_ADAPTER_RESET_CALLBACK = 9,
    QUIL_ZB_ADAPTER_STATE_ERROR = 100,
} quilZb_adapterState_t;

typedef enum quilZb_nodeType QUIL_ZB_ENUM_BASE {
    QUIL_ZB_NODE_TYPE_COORDINATOR = 0,
    QUIL_ZB_NODE_TYPE_ROUTER = 1,
    QUIL_ZB_NODE_TYPE_END_DEVICE = 2,
    QUIL_ZB_NODE_TYPE_SLEEPY_END_DEVICE = 3,
    QUIL_ZB_NODE_TYPE_UNDEFINED = 4,
} quilZb_nodeType_t;

/* What a network event reports. */
typedef enum quilZb_networkEventType QUIL_ZB_ENUM_BASE {
    QUIL_ZB_NETWORK_PING_ECHO = 100,
    QUIL_ZB_NETWORK_FORMED = 101,
    QUIL_ZB_NETWORK_CLEARED = 102,
    QUIL_ZB_NETWORK_SCAN_RESULTS = 103,
    QUIL_ZB_NETWORK_DEVICE_JOINED = 104,
    QUIL_ZB_NETWORK_DEVICE_SECURED_REJOIN = 105,
    QUIL_ZB_NETWORK_DEVICE_UNSECURED_REJOIN = 106,
    QUIL_ZB_NETWORK_DEVICE_LEFT = 107,
    QUIL_ZB_NETWORK_DEVICE_DISCOVERED = 108,
    QUIL_ZB_NETWORK_ZTS_ENABLED = 109,
    QUIL_ZB_NETWORK_ZTS_DISABLED = 110,
    QUIL_ZB_NETWORK_FORM_CALLBACK = 111,
    QUIL_ZB_NETWORK_CLEAR_CALLBACK = 112,
    QUIL_ZB_NETWORK_SEND_INTERPAN_CALLBACK = 113,
    QUIL_ZB_NETWORK_INTERPAN_COMPLETE = 114,
    QUIL_ZB_NETWORK_START_SCAN_CALLBACK = 115,
    QUIL_ZB_NETWORK_NOT_INITIALIZED = 116,
    QUIL_ZB_NETWORK_UNKNOWN_EVENT = 117,
} quilZb_networkEventType_t;

/* What a command event reports. */
typedef enum quilZb_clusterEventType QUIL_ZB_ENUM_BASE {
    QUIL_ZB_ZCL_SENDCMD_PENDING = 0,
    QUIL_ZB_ZCL_SENDCMD_ERROR = 199,
    QUIL_ZB_ZCL_SENDCMD_OK = 200,
    QUIL_ZB_ZCL_SENDCMD_FAILED = 201,
    QUIL_ZB_ZCL_INCOMING_MSG = 202,
    QUIL_ZB_ZDO_NODE_LEAVE_CALLBACK = 203,
    QUIL_ZB_DEVICE_UNRESPONSIVE = 204,
    QUIL_ZB_CHANNEL_BUSY = 205,
    QUIL_ZB_SECURITY_ERROR = 206,
    QUIL_ZB_INCOMING_UNKNOWN = 255,
} quilZb_clusterEventType_t;

typedef enum quilZb_scanType QUIL_ZB_ENUM_BASE {
    QUIL_ZB_SCAN_TYPE_ENERGY = 0,
    QUIL_ZB_SCAN_TYPE_ACTIVE = 1,
} quilZb_scanType_t;

/* An EUI-64, byte 0 first. */
typedef uint8_t quilZb_macAddress_t[8];

/* One device of the zero-touch allow list. Arrays of it are packed: 26 bytes a device. */
typedef struct quilZb_ztsDeviceInfo {
    quilZb_macAddress_t mac_address;
    uint8_t install_code[18];
} quilZb_ztsDeviceInfo_t;

typedef struct quilZb_clusterInfo {
    uint16_t cluster_id;
    bool server;
} quilZb_clusterInfo_t;

typedef struct quilZb_endpointInfo {
    uint16_t profile_id;
    uint16_t device_id;
    uint8_t endpoint;
    uint8_t cluster_count;
    quilZb_clusterInfo_t clusters[35];
} quilZb_endpointInfo_t;

typedef struct quilZb_deviceInfo {
    quilZb_macAddress_t eui64;
    uint8_t capabilities;
    uint8_t endpoint_count;
    quilZb_endpointInfo_t endpoints[5];
} quilZb_deviceInfo_t;

/* One node of the network. */
typedef struct quilZb_nodeInfo {
    uint16_t id; /* network address */
    uint16_t manufacturer_code;
    quilZb_nodeType_t type;
    quilZb_deviceInfo_t device_info;
} quilZb_nodeInfo_t;

typedef struct quilZb_networkInfo {
    uint64_t extended_panid;
    uint32_t panid;
    uint8_t channel;
    uint8_t network_key[16];
    int8_t radio_tx_power;
} quilZb_networkInfo_t;

/* A network event. For DEVICE_JOINED and DEVICE_LEFT, node points at the node's record, which
 * stays valid only while the handler runs. */
typedef struct quilZb_networkEvent {
    quilZb_networkEventType_t type;
    union {
        void* data;
        quil_status_t status;
        quilZb_nodeInfo_t* node;
    };
} quilZb_networkEvent_t;

typedef struct quilZb_adapterEvent {
    quilZb_adapterState_t type;
    quil_status_t status;
} quilZb_adapterEvent_t;

/* A cluster command received or sent. */
typedef struct quilZb_clusterCmd {
    union {
        uint16_t dest_node;
        uint16_t src_node;
    };
    uint16_t cluster_id;
    uint16_t profile_id;
    uint8_t dest_ep;
    uint8_t src_ep;
    uint8_t payload[100];
    uint16_t payload_len;
    uint16_t aps_options;
    uint16_t confirmation_id;
    quilZb_clusterCommandStatus_t status;
} quilZb_clusterCmd_t;

typedef struct quilZb_cmdEvent {
    quilZb_clusterEventType_t type;
    uint16_t cmd_confirmation_d;
    union {
        void* data;
        quil_status_t status;
        quilZb_clusterCmd_t* cmd;
    };
} quilZb_cmdEvent_t;

typedef uint8_t quilZb_interpanMessageType_t;

typedef struct quilZb_interpanHeader {
    quilZb_interpanMessageType_t message_type;
    quilZb_macAddress_t long_address;
    uint16_t short_address;
    uint16_t pan_id;
    uint16_t profile_id;
    uint16_t cluster_id;
    uint16_t group_id;
    uint16_t options;
} quilZb_interpanHeader_t;

typedef struct quilZb_interpan {
    uint8_t sequence;
    uint32_t channel_mask;
    uint8_t zcl_buf[100];
    uint16_t zcl_buf_len;
    quilZb_interpanHeader_t header;
} quilZb_interpan_t;

/* Event handlers: called on the middleware's event thread with the event by value and the
 * context given at registration. */
typedef void (*quilZb_adapterEventHandler_t)(quilZb_adapterEvent_t event, void* ctx);
typedef void (*quilZb_cmdEventHandler_t)(quilZb_cmdEvent_t event, void* ctx);
typedef void (*quilZb_networkEventHandler_t)(quilZb_networkEvent_t event, void* ctx);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIL_ZB_TYPES_H */
