/*
 * velm_zigbee_zcl.h - Zigbee Cluster Library frames: header fields, commands to send,
 * attributes, the status of a sent command, and the ZCL send operations.
 */
#ifndef VELM_ZIGBEE_ZCL_H
#define VELM_ZIGBEE_ZCL_H

#include <stdbool.h>
#include <stdint.h>

#include <velm_zigbee/velm_zigbee_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a cluster command as reported back by the stack: the APS, NWK and IEEE 802.15.4 MAC
 * status codes with their standard values. */
typedef enum velmZigbee_clusterCommandStatus VELM_ZIGBEE_ENUM_BASE {
    /* Zero is the only success value. The failures lie in bands by layer: APS 160 to 176 (0xA0 to
       0xB0), NWK 193 to 213 (0xC1 to 0xD5) and MAC 219 to 253 (0xDB to 0xFD). */
    VELM_ZIGBEE_SUCCESS = 0,
    VELM_ZIGBEE_APS_ASDU_TOO_LONG = 160,
    VELM_ZIGBEE_APS_DEFRAG_DEFERRED = 161,
    VELM_ZIGBEE_APS_DEFRAG_UNSUPPORTED = 162,
    VELM_ZIGBEE_APS_ILLEGAL_REQUEST = 163,
    VELM_ZIGBEE_APS_INVALID_BINDING = 164,
    VELM_ZIGBEE_APS_INVALID_GROUP = 165,
    VELM_ZIGBEE_APS_INVALID_PARAMETER = 166,
    /* An APS acknowledgement comes from the destination itself, a MAC one (233) only from the next
       hop, so the two point at different parts of the route. */
    VELM_ZIGBEE_APS_NO_ACK = 167,
    VELM_ZIGBEE_APS_NO_BOUND_DEVICE = 168,
    VELM_ZIGBEE_APS_NO_SHORT_ADDRESS = 169,
    VELM_ZIGBEE_APS_NOT_SUPPORTED = 170,
    VELM_ZIGBEE_APS_SECURED_LINK_KEY = 171,
    VELM_ZIGBEE_APS_SECURED_NWK_KEY = 172,
    VELM_ZIGBEE_APS_SECURITY_FAIL = 173,
    VELM_ZIGBEE_APS_TABLE_FULL = 174,
    VELM_ZIGBEE_APS_UNSECURED = 175,
    VELM_ZIGBEE_APS_UNSUPPORTED_ATTRIBUTE = 176,
    VELM_ZIGBEE_NWK_INVALID_PARAMETER = 193,
    VELM_ZIGBEE_NWK_INVALID_REQUEST = 194,
    VELM_ZIGBEE_NWK_NOT_PERMITTED = 195,
    VELM_ZIGBEE_NWK_STARTUP_FAILURE = 196,
    VELM_ZIGBEE_NWK_ALREADY_PRESENT = 197,
    VELM_ZIGBEE_NWK_SYNC_FAILURE = 198,
    VELM_ZIGBEE_NWK_NEIGHBOR_TABLE_FULL = 199,
    /* These numbers overlap velmZigbee_clusterEventType_t: 200 is an unknown device here but
       SENDCMD_OK as an event type, and 201 is SENDCMD_FAILED there. Check which field a number
       came from before comparing it. */
    VELM_ZIGBEE_NWK_UNKNOWN_DEVICE = 200,
    VELM_ZIGBEE_NWK_UNSUPPORTED_ATTRIBUTE = 201,
    VELM_ZIGBEE_NWK_NO_NETWORKS = 202,
    /* The values are explicit because the sequence has gaps: 203, 207 and 212 have no name here,
       so a switch needs a default branch. */
    VELM_ZIGBEE_NWK_MAX_FRM_COUNTER = 204,
    VELM_ZIGBEE_NWK_NO_KEY = 205,
    VELM_ZIGBEE_NWK_BAD_CCM_OUTPUT = 206,
    VELM_ZIGBEE_NWK_ROUTE_DISCOVERY_FAILED = 208,
    VELM_ZIGBEE_NWK_ROUTE_ERROR = 209,
    VELM_ZIGBEE_NWK_BT_TABLE_FULL = 210,
    VELM_ZIGBEE_NWK_FRAME_NOT_BUFFERED = 211,
    VELM_ZIGBEE_NWK_INVALID_INTERFACE = 213,
    VELM_ZIGBEE_MAC_COUNTER_ERROR = 219,
    VELM_ZIGBEE_MAC_IMPROPER_KEY_TYPE = 220,
    VELM_ZIGBEE_MAC_IMPROPER_SECURITY_LEVEL = 221,
    VELM_ZIGBEE_MAC_UNSUPPORTED_LEGACY = 222,
    VELM_ZIGBEE_MAC_UNSUPPORTED_SECURITY = 223,
    VELM_ZIGBEE_MAC_BEACON_LOSS = 224,
    VELM_ZIGBEE_MAC_CHANNEL_ACCESSS_FAILURE = 225,
    VELM_ZIGBEE_MAC_RESULT_DENIED = 226,
    VELM_ZIGBEE_MAC_DISABLE_TRX_FAILURE = 227,
    VELM_ZIGBEE_MAC_SECURITY_ERROR = 228,
    VELM_ZIGBEE_MAC_FRAME_TOO_LONG = 229,
    VELM_ZIGBEE_MAC_INVALID_GTS = 230,
    VELM_ZIGBEE_MAC_INVALID_HANDLE = 231,
    VELM_ZIGBEE_MAC_INVALID_PARAMETER = 232,
    VELM_ZIGBEE_MAC_NO_ACK = 233,
    /* The layer prefix matters: an invalid parameter is 166 from APS, 193 from NWK and 232 from
       MAC. */
    VELM_ZIGBEE_MAC_NO_BEACON = 234,
    VELM_ZIGBEE_MAC_NO_DATA = 235,
    VELM_ZIGBEE_MAC_NO_SHORT_ADDRESS = 236,
    VELM_ZIGBEE_MAC_OUT_OF_CAP = 237,
    VELM_ZIGBEE_MAC_PANID_CONFLICT = 238,
    VELM_ZIGBEE_MAC_REALIGNMENT = 239,
    VELM_ZIGBEE_MAC_TRANSACTION_EXPIRED = 240,
    VELM_ZIGBEE_MAC_TRANSACTION_OVERFLOW = 241,
    VELM_ZIGBEE_MAC_TX_ACTIVE = 242,
    VELM_ZIGBEE_MAC_UNAVAILABLE_KEY = 243,
    VELM_ZIGBEE_MAC_UNSUPPORTED_ATTRIBUTE = 244,
    VELM_ZIGBEE_MAC_INVALID_ADDRESS = 245,
    VELM_ZIGBEE_MAC_ON_TIME_TOO_LONG = 246,
    VELM_ZIGBEE_MAC_PAST_TIME = 247,
    VELM_ZIGBEE_MAC_TRACKING_OFF = 248,
    VELM_ZIGBEE_MAC_INVALID_INDEX = 249,
    VELM_ZIGBEE_MAC_LIMIT_REACHED = 250,
    VELM_ZIGBEE_MAC_READ_ONLY = 251,
    VELM_ZIGBEE_MAC_SCAN_IN_PROGRESS = 252,
    VELM_ZIGBEE_MAC_SUPERFRAME_OVERLAP = 253,
} velmZigbee_clusterCommandStatus_t;

/* The parts of a ZCL frame header the caller chooses. */
typedef struct velmZigbee_zclInfo {
    /* In the ZCL frame control byte, cluster-specific is 0x01, server to client 0x08 and no
       default response 0x10; a cluster command to a server without a default response is therefore
       0x11. */
    bool type;         /* cluster-specific (true) or global (false) command */
    bool direction;    /* server to client (true) or client to server (false) */
    bool disable_resp; /* no default response wanted */
    /* ZCL marks a manufacturer code's presence with a frame control bit, but this record has no
       separate flag for it. */
    uint16_t manufacturer_code;
    uint8_t command_id;
} velmZigbee_zclInfo_t;

/* One ZCL command to send. */
typedef struct velmZigbee_zclClusterCmdSend {
    uint16_t src_node_id;
    uint16_t dst_node_id;
    uint16_t dst_profile_id;
    uint8_t src_ep;
    uint8_t dst_ep;
    uint16_t cluster_id;
    uint16_t aps_options;
    velmZigbee_zclInfo_t zcl_info;
    /* The frame is passed by value, which copies this pointer and not the bytes; the buffer must
       stay valid at least until the send call returns. */
    uint8_t* payload;
    /* Counts bytes. The field can hold up to 65535, but the payload array of
       velmZigbee_clusterCmd_t has room for 100. */
    uint16_t payload_len;
    /* A pointer because the send calls get a copy of the record: an id stored in a plain field
       would be lost with that copy. */
    uint16_t* confirm_id; /* out: id of the confirmation event */
} velmZigbee_zclClusterCmdSend_t;

/* One attribute with its value, for the single-attribute read and write commands. */
typedef struct velmZigbee_zclAttributeInfo {
    uint16_t id;
    uint8_t type;
    /* Held inside the record, so passing it by value carries the value along, unlike the payload
       pointer above. */
    uint8_t data[100];
    /* Can express 255, but data holds 100 bytes; keep it at 100 or less. */
    uint8_t data_len;
} velmZigbee_zclAttributeInfo_t;

/* retbuf comes without a length, so its size is the caller's duty. A ZCL header takes 3 bytes
   (frame control, sequence number, command id), or 5 with a manufacturer code. */
velm_zigbee_status_t velmZigbee_zclFillHeader(velmZigbee_zclInfo_t zcl_info, uint8_t* retbuf);
velm_zigbee_status_t velmZigbee_zclSendClusterSpecificCmd(velmZigbee_zclClusterCmdSend_t zcl_frame);
/* The frame has no attribute field, so the attribute ids can travel only in payload. */
velm_zigbee_status_t velmZigbee_zclSendReadAttributesCmd(velmZigbee_zclClusterCmdSend_t zcl_frame);
velm_zigbee_status_t velmZigbee_zclSendWriteAttributesCmd(velmZigbee_zclClusterCmdSend_t zcl_frame);
velm_zigbee_status_t velmZigbee_zclSendReadAttributeCmdSingle(
    uint16_t dest_node_id, uint16_t dest_profile_id, uint8_t dest_ep, uint8_t src_ep,
    uint16_t cluster_id, uint16_t aps_options, velmZigbee_zclInfo_t zcl_info,
    velmZigbee_zclAttributeInfo_t attribute, uint16_t* confirm_id);
/* The parameter list is identical to the single read's, so a mix-up of the two still compiles. */
velm_zigbee_status_t velmZigbee_zclSendWriteAttributeCmdSingle(
    uint16_t dest_node_id, uint16_t dest_profile_id, uint8_t dest_ep, uint8_t src_ep,
    uint16_t cluster_id, uint16_t aps_options, velmZigbee_zclInfo_t zcl_info,
    velmZigbee_zclAttributeInfo_t attribute, uint16_t* confirm_id);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELM_ZIGBEE_ZCL_H */
