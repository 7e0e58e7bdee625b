/*
 * velm_zigbee_command.h - cluster commands, the ZDO leave request, command events.
 */
#ifndef VELM_ZIGBEE_COMMAND_H
#define VELM_ZIGBEE_COMMAND_H

#include <stddef.h>
#include <stdint.h>

#include <velm_zigbee/velm_zigbee_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends cluster commands and reports on them: the return value covers the call, and confirm_id is
   the only pointer a result can come back through, to be matched with the id in a later command
   event. data_size counts bytes. */
velm_zigbee_status_t velmZigbee_clusterSendCmd(uint16_t dest_node_id, uint16_t dest_profile_id,
                                               uint16_t dest_endpoint, uint8_t src_ep,
                                               uint16_t cluster_id, const uint8_t* data,
                                               size_t data_size, uint16_t* confirm_id);
/* The options sit between cluster_id and data, so arguments cannot simply be appended to a call of
   the shorter form. */
velm_zigbee_status_t velmZigbee_clusterSendCmdWithOptions(uint16_t dest_node_id,
                                                          uint16_t dest_profile_id,
                                                          uint16_t dest_endpoint, uint8_t src_ep,
                                                          uint16_t cluster_id, uint16_t aps_options,
                                                          const uint8_t* data, size_t data_size,
                                                          uint16_t* confirm_id);
/* The matching event type, ZDO_NODE_LEAVE_CALLBACK, belongs to the command events, not the network
   events. */
velm_zigbee_status_t velmZigbee_zdoSendNodeLeaveRequest(const velmZigbee_nodeInfo_t* node);
velm_zigbee_status_t velmZigbee_cmdRegisterEventHandler(velmZigbee_cmdEventHandler_t handler,
                                                        void* ctx);
velm_zigbee_status_t velmZigbee_cmdUnregisterEventHandler(velmZigbee_cmdEventHandler_t handler);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELM_ZIGBEE_COMMAND_H */
