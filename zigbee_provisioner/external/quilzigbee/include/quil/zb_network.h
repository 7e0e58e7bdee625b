/*
 * zb_network.h - the Zigbee network: nodes, network data, permit-join and
 * zero-touch joining, forming and clearing, interpan, scans, network events.
 */
#ifndef QUIL_ZB_NETWORK_H
#define QUIL_ZB_NETWORK_H

#include <stdint.h>

#include <quil/zb_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Queries and changes the Zigbee network: node lookups fill a record the caller supplies, and
   other calls open joining, manage the zero-touch list, and form or clear the network. The
   returned status answers the call itself, while network events reach the handler registered here. */
quil_status_t quilZb_networkGetLocalNodeInfo(quilZb_nodeInfo_t* info);
quil_status_t quilZb_networkFindNode(const uint8_t* mac_address, quilZb_nodeInfo_t* node_info);
quil_status_t quilZb_networkGetNodeFromNodeId(uint16_t node_id, quilZb_nodeInfo_t* node_info);
quil_status_t quilZb_networkGetNodeByIndex(uint32_t index, quilZb_nodeInfo_t* node_info);
quil_status_t quilZb_networkGetDeviceCount(uint32_t* count);
quil_status_t quilZb_networkGetNetworkInfo(quilZb_networkInfo_t* network);
quil_status_t quilZb_networkStartPermitJoin(void);
quil_status_t quilZb_networkStopPermitJoin(void);
/* num_of_devices counts records, not bytes: two devices are 2 * 26 = 52 bytes. */
quil_status_t quilZb_networkZtsAddDevices(const quilZb_ztsDeviceInfo_t* dev_array,
                                          uint32_t num_of_devices);
quil_status_t quilZb_networkZtsClearDevices(void);
quil_status_t quilZb_networkZtsEnable(void);
quil_status_t quilZb_networkZtsDisable(void);
quil_status_t quilZb_networkFormNetworkManual(uint8_t channel);
/* Shares the simulator's forming operation with quilZb_networkFormNetworkManual, but hands it no
   channel. */
quil_status_t quilZb_networkFormNetworkAuto(void);
quil_status_t quilZb_networkClearNetwork(void);
quil_status_t quilZb_networkGetConnectedNodes(quilZb_nodeInfo_t* nodes_info_array,
                                              uint32_t array_size, uint32_t* count);
/* Like quilZb_networkStartScan, answers QUIL_STATUS_NOT_IMPLEMENTED in the simulated client unless
   a result is forced. */
quil_status_t quilZb_networkSendInterpanCmd(quilZb_interpan_t* interpan);
quil_status_t quilZb_networkStartScan(quilZb_scanType_t type, uint32_t channel_mask,
                                      uint8_t duration);
quil_status_t quilZb_networkRegisterEventHandler(quilZb_networkEventHandler_t handler, void* ctx);
quil_status_t quilZb_networkUnregisterEventHandler(quilZb_networkEventHandler_t handler);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIL_ZB_NETWORK_H */
