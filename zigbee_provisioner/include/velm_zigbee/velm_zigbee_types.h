/*
 * velm_zigbee_types.h - the records and enumerations exchanged with the Zigbee middleware.
 *
 * Every type is a byte-for-byte twin of the middleware type of the same name (quilZb_ for
 * velmZigbee_), so records and pointers cross the manager layer by reinterpretation;
 * velm_zigbee_layout_check.h proves the layout at build time.
 */
#ifndef VELM_ZIGBEE_TYPES_H
#define VELM_ZIGBEE_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <velm_zigbee/velm_zigbee_status.h>
#include <velm_zigbee/velm_zigbee_zcl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* State of the radio adapter and the adapter events. */
typedef enum velmZigbee_adapterState VELM_ZIGBEE_ENUM_BASE {
    VELM_ZIGBEE_ADAPTER_OFF = 0,
    VELM_ZIGBEE_ADAPTER_ON = 1,
    VELM_ZIGBEE_ADAPTER_TURNING_ON = 2,
    VELM_ZIGBEE_ADAPTER_TURNING_OFF = 3,
    VELM_ZIGBEE_ADAPTER_UPGRADING = 4,
    VELM_ZIGBEE_ADAPTER_INTERPAN_IN_PROGRESS = 5,
    VELM_ZIGBEE_ADAPTER_SERVICE_READY = 6,
    VELM_ZIGBEE_ADAPTER_ENABLE_CALLBACK = 7,
    VELM_ZIGBEE_ADAPTER_DISABLE_CALLBACK = 8,
    VELM_ZIGBEE_ADAPTER_RESET_CALLBACK = 9,
    VELM_ZIGBEE_ADAPTER_STATE_ERROR = 100,
} velmZigbee_adapterState_t;

typedef enum velmZigbee_nodeType VELM_ZIGBEE_ENUM_BASE {
    VELM_ZIGBEE_NODE_TYPE_COORDINATOR = 0,
    VELM_ZIGBEE_NODE_TYPE_ROUTER = 1,
    VELM_ZIGBEE_NODE_TYPE_END_DEVICE = 2,
    VELM_ZIGBEE_NODE_TYPE_SLEEPY_END_DEVICE = 3,
    VELM_ZIGBEE_NODE_TYPE_UNDEFINED = 4,
} velmZigbee_nodeType_t;

/* What a network event reports. */
typedef enum velmZigbee_networkEventType VELM_ZIGBEE_ENUM_BASE {
    VELM_ZIGBEE_NETWORK_PING_ECHO = 100,
    VELM_ZIGBEE_NETWORK_FORMED = 101,
    VELM_ZIGBEE_NETWORK_CLEARED = 102,
    VELM_ZIGBEE_NETWORK_SCAN_RESULTS = 103,
    VELM_ZIGBEE_NETWORK_DEVICE_JOINED = 104,
    VELM_ZIGBEE_NETWORK_DEVICE_SECURED_REJOIN = 105,
    VELM_ZIGBEE_NETWORK_DEVICE_UNSECURED_REJOIN = 106,
    VELM_ZIGBEE_NETWORK_DEVICE_LEFT = 107,
    VELM_ZIGBEE_NETWORK_DEVICE_DISCOVERED = 108,
    VELM_ZIGBEE_NETWORK_ZTS_ENABLED = 109,
    VELM_ZIGBEE_NETWORK_ZTS_DISABLED = 110,
    VELM_ZIGBEE_NETWORK_FORM_CALLBACK = 111,
    VELM_ZIGBEE_NETWORK_CLEAR_CALLBACK = 112,
    VELM_ZIGBEE_NETWORK_SEND_INTERPAN_CALLBACK = 113,
    VELM_ZIGBEE_NETWORK_INTERPAN_COMPLETE = 114,
    VELM_ZIGBEE_NETWORK_START_SCAN_CALLBACK = 115,
    VELM_ZIGBEE_NETWORK_NOT_INITIALIZED = 116,
    VELM_ZIGBEE_NETWORK_UNKNOWN_EVENT = 117,
} velmZigbee_networkEventType_t;

/* What a command event reports. */
typedef enum velmZigbee_clusterEventType VELM_ZIGBEE_ENUM_BASE {
    VELM_ZIGBEE_ZCL_SENDCMD_PENDING = 0,
    VELM_ZIGBEE_ZCL_SENDCMD_ERROR = 199,
    VELM_ZIGBEE_ZCL_SENDCMD_OK = 200,
    VELM_ZIGBEE_ZCL_SENDCMD_FAILED = 201,
    VELM_ZIGBEE_ZCL_INCOMING_MSG = 202,
    VELM_ZIGBEE_ZDO_NODE_LEAVE_CALLBACK = 203,
    VELM_ZIGBEE_DEVICE_UNRESPONSIVE = 204,
    VELM_ZIGBEE_CHANNEL_BUSY = 205,
    VELM_ZIGBEE_SECURITY_ERROR = 206,
    VELM_ZIGBEE_INCOMING_UNKNOWN = 255,
} velmZigbee_clusterEventType_t;

typedef enum velmZigbee_scanType VELM_ZIGBEE_ENUM_BASE {
    VELM_ZIGBEE_SCAN_TYPE_ENERGY = 0,
    VELM_ZIGBEE_SCAN_TYPE_ACTIVE = 1,
} velmZigbee_scanType_t;

/* An EUI-64, byte 0 first. */
typedef uint8_t velmZigbee_macAddress_t[8];

/* One device of the zero-touch allow list. Arrays of it are packed: 26 bytes a device. */
typedef struct velmZigbee_ztsDeviceInfo {
    velmZigbee_macAddress_t mac_address;
    uint8_t install_code[18];
} velmZigbee_ztsDeviceInfo_t;

typedef struct velmZigbee_clusterInfo {
    uint16_t cluster_id;
    bool server;
} velmZigbee_clusterInfo_t;

typedef struct velmZigbee_endpointInfo {
    uint16_t profile_id;
    uint16_t device_id;
    uint8_t endpoint;
    uint8_t cluster_count;
    velmZigbee_clusterInfo_t clusters[35];
} velmZigbee_endpointInfo_t;

typedef struct velmZigbee_deviceInfo {
    velmZigbee_macAddress_t eui64;
    uint8_t capabilities;
    uint8_t endpoint_count;
    velmZigbee_endpointInfo_t endpoints[5];
} velmZigbee_deviceInfo_t;

/* One node of the network. */
typedef struct velmZigbee_nodeInfo {
    uint16_t id; /* network address */
    uint16_t manufacturer_code;
    velmZigbee_nodeType_t type;
    velmZigbee_deviceInfo_t device_info;
} velmZigbee_nodeInfo_t;

typedef struct velmZigbee_networkInfo {
    uint64_t extended_panid;
    uint32_t panid;
    uint8_t channel;
    uint8_t network_key[16];
    int8_t radio_tx_power;
} velmZigbee_networkInfo_t;

/* A network event. For DEVICE_JOINED and DEVICE_LEFT, node points at the node's record, which
 * stays valid only while the handler runs. */
typedef struct velmZigbee_networkEvent {
    velmZigbee_networkEventType_t type;
    union {
        void* data;
        velm_zigbee_status_t status;
        velmZigbee_nodeInfo_t* node;
    };
} velmZigbee_networkEvent_t;

typedef struct velmZigbee_adapterEvent {
    velmZigbee_adapterState_t type;
    velm_zigbee_status_t status;
} velmZigbee_adapterEvent_t;

/* A cluster command received or sent. */
typedef struct velmZigbee_clusterCmd {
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
    velmZigbee_clusterCommandStatus_t status;
} velmZigbee_clusterCmd_t;

typedef struct velmZigbee_cmdEvent {
    velmZigbee_clusterEventType_t type;
    uint16_t cmd_confirmation_d;
    union {
        void* data;
        velm_zigbee_status_t status;
        velmZigbee_clusterCmd_t* cmd;
    };
} velmZigbee_cmdEvent_t;

typedef uint8_t velmZigbee_interpanMessageType_t;

typedef struct velmZigbee_interpanHeader {
    velmZigbee_interpanMessageType_t message_type;
    velmZigbee_macAddress_t long_address;
    uint16_t short_address;
    uint16_t pan_id;
    uint16_t profile_id;
    uint16_t cluster_id;
    uint16_t group_id;
    uint16_t options;
} velmZigbee_interpanHeader_t;

typedef struct velmZigbee_interpan {
    uint8_t sequence;
    uint32_t channel_mask;
    uint8_t zcl_buf[100];
    uint16_t zcl_buf_len;
    velmZigbee_interpanHeader_t header;
} velmZigbee_interpan_t;

/* Event handlers: called on the middleware's event thread with the event by value and the
 * context given at registration. */
typedef void (*velmZigbee_adapterEventHandler_t)(velmZigbee_adapterEvent_t event, void* ctx);
typedef void (*velmZigbee_cmdEventHandler_t)(velmZigbee_cmdEvent_t event, void* ctx);
typedef void (*velmZigbee_networkEventHandler_t)(velmZigbee_networkEvent_t event, void* ctx);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELM_ZIGBEE_TYPES_H */
