/* The manager and middleware headers compile as C, with the same record sizes as in C++. */
#include <quil/quil_status.h>
#include <quil/zb_adapter.h>
#include <quil/zb_command.h>
#include <quil/zb_network.h>
#include <quil/zb_types.h>
#include <quil/zb_zcl.h>
#include <velm_zigbee/velm_zigbee_adapter.h>
#include <velm_zigbee/velm_zigbee_command.h>
#include <velm_zigbee/velm_zigbee_network.h>
#include <velm_zigbee/velm_zigbee_status.h>
#include <velm_zigbee/velm_zigbee_types.h>
#include <velm_zigbee/velm_zigbee_zcl.h>

_Static_assert(sizeof(velmZigbee_ztsDeviceInfo_t) == 26, "zts device");
_Static_assert(sizeof(velmZigbee_nodeInfo_t) == 748, "node");
_Static_assert(sizeof(velmZigbee_networkEvent_t) == 16, "network event");
_Static_assert(sizeof(velmZigbee_clusterCmd_t) == 120, "cluster command");
_Static_assert(sizeof(velmZigbee_zclClusterCmdSend_t) == 48, "zcl frame");
_Static_assert(sizeof(velm_zigbee_status_t) == 4, "status");
_Static_assert(sizeof(quilZb_nodeInfo_t) == 748, "node");
_Static_assert(sizeof(quilZb_interpan_t) == 132, "interpan");

/* Called from the C++ side of the test. */
unsigned long velm_zigbee_c_record_sizes(void);
velm_zigbee_status_t velm_zigbee_c_get_state(velmZigbee_adapterState_t* state);

/* Sizes as a C translation unit sees them, for the C++ side to compare. */
unsigned long velm_zigbee_c_record_sizes(void) {
    return sizeof(velmZigbee_nodeInfo_t) + sizeof(velmZigbee_networkInfo_t) +
           sizeof(velmZigbee_interpan_t) + sizeof(velmZigbee_zclAttributeInfo_t) +
           sizeof(quilZb_cmdEvent_t) + sizeof(quilZb_zclInfo_t);
}

/* A C caller of the manager API: a velmZigbee_ function called from C reaches the middleware. */
velm_zigbee_status_t velm_zigbee_c_get_state(velmZigbee_adapterState_t* state) {
    return velmZigbee_adapterGetState(state);
}
