/*
 * velm_zigbee_network.h - the Zigbee network: nodes, network data, permit-join and
 * zero-touch joining, forming and clearing, interpan, scans, network events.
 */
#ifndef VELM_ZIGBEE_NETWORK_H
#define VELM_ZIGBEE_NETWORK_H

#include <stdint.h>

#include <velm_zigbee/velm_zigbee_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Queries and changes the network: lookups return a status and fill a caller-owned record, while
   forming, clearing and scanning also have event types that reach the registered network handler. */
velm_zigbee_status_t velmZigbee_networkGetLocalNodeInfo(velmZigbee_nodeInfo_t* info);
/* The pointer carries no length; an EUI-64 is 8 bytes, byte 0 first. */
velm_zigbee_status_t velmZigbee_networkFindNode(const uint8_t* mac_address,
                                                velmZigbee_nodeInfo_t* node_info);
velm_zigbee_status_t velmZigbee_networkGetNodeFromNodeId(uint16_t node_id,
                                                         velmZigbee_nodeInfo_t* node_info);
/* index is a position, not a network address; use the node id lookup for an address. */
velm_zigbee_status_t velmZigbee_networkGetNodeByIndex(uint32_t index,
                                                      velmZigbee_nodeInfo_t* node_info);
velm_zigbee_status_t velmZigbee_networkGetDeviceCount(uint32_t* count);
velm_zigbee_status_t velmZigbee_networkGetNetworkInfo(velmZigbee_networkInfo_t* network);
velm_zigbee_status_t velmZigbee_networkStartPermitJoin(void);
velm_zigbee_status_t velmZigbee_networkStopPermitJoin(void);
/* num_of_devices counts records, not bytes: 3 devices are 78 contiguous bytes at 26 each. */
velm_zigbee_status_t velmZigbee_networkZtsAddDevices(const velmZigbee_ztsDeviceInfo_t* dev_array,
                                                     uint32_t num_of_devices);
velm_zigbee_status_t velmZigbee_networkZtsClearDevices(void);
velm_zigbee_status_t velmZigbee_networkZtsEnable(void);
/* Separate from emptying the list and from stopping permit-join; each has its own call. */
velm_zigbee_status_t velmZigbee_networkZtsDisable(void);
velm_zigbee_status_t velmZigbee_networkFormNetworkManual(uint8_t channel);
velm_zigbee_status_t velmZigbee_networkFormNetworkAuto(void);
velm_zigbee_status_t velmZigbee_networkClearNetwork(void);
/* array_size is the capacity in records and count is a separate output. A record has room for 5
   endpoints of 35 clusters, 175 cluster entries, so large arrays are heavy for a stack. */
velm_zigbee_status_t velmZigbee_networkGetConnectedNodes(velmZigbee_nodeInfo_t* nodes_info_array,
                                                         uint32_t array_size, uint32_t* count);
velm_zigbee_status_t velmZigbee_networkSendInterpanCmd(velmZigbee_interpan_t* interpan);
velm_zigbee_status_t velmZigbee_networkStartScan(velmZigbee_scanType_t type, uint32_t channel_mask,
                                                 uint8_t duration);
/* ctx comes back as a bare pointer with each event, so what it points at must outlive the
   registration. */
velm_zigbee_status_t velmZigbee_networkRegisterEventHandler(
    velmZigbee_networkEventHandler_t handler, void* ctx);
velm_zigbee_status_t velmZigbee_networkUnregisterEventHandler(
    velmZigbee_networkEventHandler_t handler);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELM_ZIGBEE_NETWORK_H */
