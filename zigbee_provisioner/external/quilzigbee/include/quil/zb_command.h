/*
 * zb_command.h - cluster commands, the ZDO leave request, command events.
 */
#ifndef QUIL_ZB_COMMAND_H
#define QUIL_ZB_COMMAND_H

#include <stddef.h>
#include <stdint.h>

#include <quil/zb_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends cluster commands and node leave requests, and attaches the handler for command events. In
   the simulated client the two cluster sends answer QUIL_STATUS_NOT_IMPLEMENTED unless a result is
   forced, while the leave request and the handler calls run on the simulator. */
quil_status_t quilZb_clusterSendCmd(uint16_t dest_node_id, uint16_t dest_profile_id,
                                    uint16_t dest_endpoint, uint8_t src_ep, uint16_t cluster_id,
                                    const uint8_t* data, size_t data_size, uint16_t* confirm_id);
/* Takes the arguments of quilZb_clusterSendCmd plus aps_options, placed between cluster_id and
   data. */
quil_status_t quilZb_clusterSendCmdWithOptions(uint16_t dest_node_id, uint16_t dest_profile_id,
                                               uint16_t dest_endpoint, uint8_t src_ep,
                                               uint16_t cluster_id, uint16_t aps_options,
                                               const uint8_t* data, size_t data_size,
                                               uint16_t* confirm_id);
quil_status_t quilZb_zdoSendNodeLeaveRequest(const quilZb_nodeInfo_t* node);
quil_status_t quilZb_cmdRegisterEventHandler(quilZb_cmdEventHandler_t handler, void* ctx);
quil_status_t quilZb_cmdUnregisterEventHandler(quilZb_cmdEventHandler_t handler);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIL_ZB_COMMAND_H */
