/*
 * zb_zcl.h - Zigbee Cluster Library frames: header fields, commands to send,
 * attributes, the status of a sent command, and the ZCL send operations.
 */
#ifndef QUIL_ZB_ZCL_H
#define QUIL_ZB_ZCL_H

#include <stdbool.h>
#include <stdint.h>

#include <quil/quil_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a cluster command as reported back by the stack: the APS, NWK and IEEE 802.15.4 MAC
 * status codes with their standard values. */
typedef enum quilZb_clusterCommandStatus QUIL_ZB_ENUM_BASE {
    /* The layers use separate number ranges, so the value alone tells which one reported: 160 to
       176 is APS, 193 to 213 NWK and 219 to 253 MAC. The number 233 is therefore a missing MAC
       acknowledgement, while 167 is a missing APS one. */
    QUIL_ZB_SUCCESS = 0,
    /* APS codes run without a gap from 0xA0 (160) to 0xB0 (176). */
    QUIL_ZB_APS_ASDU_TOO_LONG = 160,
    QUIL_ZB_APS_DEFRAG_DEFERRED = 161,
    QUIL_ZB_APS_DEFRAG_UNSUPPORTED = 162,
    QUIL_ZB_APS_ILLEGAL_REQUEST = 163,
    QUIL_ZB_APS_INVALID_BINDING = 164,
    QUIL_ZB_APS_INVALID_GROUP = 165,
    QUIL_ZB_APS_INVALID_PARAMETER = 166,
    QUIL_ZB_APS_NO_ACK = 167,
    QUIL_ZB_APS_NO_BOUND_DEVICE = 168,
    QUIL_ZB_APS_NO_SHORT_ADDRESS = 169,
    QUIL_ZB_APS_NOT_SUPPORTED = 170,
    QUIL_ZB_APS_SECURED_LINK_KEY = 171,
    QUIL_ZB_APS_SECURED_NWK_KEY = 172,
    QUIL_ZB_APS_SECURITY_FAIL = 173,
    QUIL_ZB_APS_TABLE_FULL = 174,
    QUIL_ZB_APS_UNSECURED = 175,
    QUIL_ZB_APS_UNSUPPORTED_ATTRIBUTE = 176,
    /* NWK codes start at 0xC1 (193). The range has holes at 203, 207 and 212, so each value is
       written out; counting on from the previous one would shift the codes after a hole. */
    QUIL_ZB_NWK_INVALID_PARAMETER = 193,
    QUIL_ZB_NWK_INVALID_REQUEST = 194,
    QUIL_ZB_NWK_NOT_PERMITTED = 195,
    QUIL_ZB_NWK_STARTUP_FAILURE = 196,
    QUIL_ZB_NWK_ALREADY_PRESENT = 197,
    QUIL_ZB_NWK_SYNC_FAILURE = 198,
    QUIL_ZB_NWK_NEIGHBOR_TABLE_FULL = 199,
    QUIL_ZB_NWK_UNKNOWN_DEVICE = 200,
    QUIL_ZB_NWK_UNSUPPORTED_ATTRIBUTE = 201,
    QUIL_ZB_NWK_NO_NETWORKS = 202,
    QUIL_ZB_NWK_MAX_FRM_COUNTER = 204,
    QUIL_ZB_NWK_NO_KEY = 205,
    QUIL_ZB_NWK_BAD_CCM_OUTPUT = 206,
    QUIL_ZB_NWK_ROUTE_DISCOVERY_FAILED = 208,
    QUIL_ZB_NWK_ROUTE_ERROR = 209,
    QUIL_ZB_NWK_BT_TABLE_FULL = 210,
    QUIL_ZB_NWK_FRAME_NOT_BUFFERED = 211,
    QUIL_ZB_NWK_INVALID_INTERFACE = 213,
    /* MAC codes fill 0xDB (219) to 0xFD (253) without a gap. */
    QUIL_ZB_MAC_COUNTER_ERROR = 219,
    QUIL_ZB_MAC_IMPROPER_KEY_TYPE = 220,
    QUIL_ZB_MAC_IMPROPER_SECURITY_LEVEL = 221,
    QUIL_ZB_MAC_UNSUPPORTED_LEGACY = 222,
    QUIL_ZB_MAC_UNSUPPORTED_SECURITY = 223,
    QUIL_ZB_MAC_BEACON_LOSS = 224,
    QUIL_ZB_MAC_CHANNEL_ACCESSS_FAILURE = 225,
    QUIL_ZB_MAC_RESULT_DENIED = 226,
    QUIL_ZB_MAC_DISABLE_TRX_FAILURE = 227,
    QUIL_ZB_MAC_SECURITY_ERROR = 228,
    QUIL_ZB_MAC_FRAME_TOO_LONG = 229,
    QUIL_ZB_MAC_INVALID_GTS = 230,
    QUIL_ZB_MAC_INVALID_HANDLE = 231,
    QUIL_ZB_MAC_INVALID_PARAMETER = 232,
    QUIL_ZB_MAC_NO_ACK = 233,
    QUIL_ZB_MAC_NO_BEACON = 234,
    QUIL_ZB_MAC_NO_DATA = 235,
    QUIL_ZB_MAC_NO_SHORT_ADDRESS = 236,
    QUIL_ZB_MAC_OUT_OF_CAP = 237,
    QUIL_ZB_MAC_PANID_CONFLICT = 238,
    QUIL_ZB_MAC_REALIGNMENT = 239,
    QUIL_ZB_MAC_TRANSACTION_EXPIRED = 240,
    QUIL_ZB_MAC_TRANSACTION_OVERFLOW = 241,
    QUIL_ZB_MAC_TX_ACTIVE = 242,
    QUIL_ZB_MAC_UNAVAILABLE_KEY = 243,
    QUIL_ZB_MAC_UNSUPPORTED_ATTRIBUTE = 244,
    QUIL_ZB_MAC_INVALID_ADDRESS = 245,
    QUIL_ZB_MAC_ON_TIME_TOO_LONG = 246,
    QUIL_ZB_MAC_PAST_TIME = 247,
    QUIL_ZB_MAC_TRACKING_OFF = 248,
    QUIL_ZB_MAC_INVALID_INDEX = 249,
    QUIL_ZB_MAC_LIMIT_REACHED = 250,
    QUIL_ZB_MAC_READ_ONLY = 251,
    QUIL_ZB_MAC_SCAN_IN_PROGRESS = 252,
    QUIL_ZB_MAC_SUPERFRAME_OVERLAP = 253,
} quilZb_clusterCommandStatus_t;

/* The parts of a ZCL frame header the caller chooses. */
typedef struct quilZb_zclInfo {
    /* The three flags take bytes 0 to 2 and byte 3 is padding, which puts manufacturer_code at
       offset 4 and command_id at 6, for a record of 8 bytes. Reordering the fields would break the
       layout shared with the middleware. */
    bool type;         /* cluster-specific (true) or global (false) command */
    bool direction;    /* server to client (true) or client to server (false) */
    bool disable_resp; /* no default response wanted */
    /* No separate flag here marks a command as manufacturer-specific; this code is the only field
       that concerns it. */
    uint16_t manufacturer_code;
    uint8_t command_id;
} quilZb_zclInfo_t;

/* One ZCL command to send. */
typedef struct quilZb_zclClusterCmdSend {
    uint16_t src_node_id;
    uint16_t dst_node_id;
    uint16_t dst_profile_id;
    uint8_t src_ep;
    uint8_t dst_ep;
    uint16_t cluster_id;
    uint16_t aps_options;
    /* Embedded by value at offset 12, so its 8 bytes end at 20. With 64-bit pointers, 4 bytes of
       padding follow and payload starts at 24. */
    quilZb_zclInfo_t zcl_info;
    /* Passing the frame by value copies this pointer, not the bytes behind it, so the buffer must
       stay valid during the call. */
    uint8_t* payload;
    uint16_t payload_len;
    /* Also a pointer inside a frame passed by value, which is how an id can still reach the
       caller's variable. */
    uint16_t* confirm_id; /* out: id of the confirmation event */
} quilZb_zclClusterCmdSend_t;

/* One attribute with its value, for the single-attribute read and write commands. */
typedef struct quilZb_zclAttributeInfo {
    uint16_t id;
    uint8_t type;
    /* Held inline, so a copy of the record carries the value with it. With id and type in bytes 0
       to 2, the array fills bytes 3 to 102 and data_len is byte 103, for 104 bytes in all. */
    uint8_t data[100];
    /* An 8-bit count can express up to 255, but data has room for 100, so keep it at 100 or below. */
    uint8_t data_len;
} quilZb_zclAttributeInfo_t;

/* retbuf comes without a size, so the caller must know the room needed: a ZCL header is 3 bytes,
   or 5 when it carries a manufacturer code. */
quil_status_t quilZb_zclFillHeader(quilZb_zclInfo_t zcl_info, uint8_t* retbuf);
quil_status_t quilZb_zclSendClusterSpecificCmd(quilZb_zclClusterCmdSend_t zcl_frame);
quil_status_t quilZb_zclSendReadAttributesCmd(quilZb_zclClusterCmdSend_t zcl_frame);
quil_status_t quilZb_zclSendWriteAttributesCmd(quilZb_zclClusterCmdSend_t zcl_frame);
/* Takes the addressing fields as separate arguments instead of a frame record, with the
   destination endpoint ahead of the source one. The two are both uint8_t, so swapping them
   compiles silently. */
quil_status_t quilZb_zclSendReadAttributeCmdSingle(uint16_t dest_node_id, uint16_t dest_profile_id,
                                                   uint8_t dest_ep, uint8_t src_ep,
                                                   uint16_t cluster_id, uint16_t aps_options,
                                                   quilZb_zclInfo_t zcl_info,
                                                   quilZb_zclAttributeInfo_t attribute,
                                                   uint16_t* confirm_id);
quil_status_t quilZb_zclSendWriteAttributeCmdSingle(uint16_t dest_node_id, uint16_t dest_profile_id,
                                                    uint8_t dest_ep, uint8_t src_ep,
                                                    uint16_t cluster_id, uint16_t aps_options,
                                                    quilZb_zclInfo_t zcl_info,
                                                    quilZb_zclAttributeInfo_t attribute,
                                                    uint16_t* confirm_id);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIL_ZB_ZCL_H */
