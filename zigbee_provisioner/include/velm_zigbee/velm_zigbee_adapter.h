/*
 * velm_zigbee_adapter.h - the radio adapter: start and stop, state, adapter events.
 */
#ifndef VELM_ZIGBEE_ADAPTER_H
#define VELM_ZIGBEE_ADAPTER_H

#include <velm_zigbee/velm_zigbee_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Switches the radio adapter and reports on it: the return value answers the call itself, while
   the state enumeration also has TURNING_ON and ENABLE_CALLBACK values that reach a registered
   handler as events with their own status. */
velm_zigbee_status_t velmZigbee_adapterInit(void);
velm_zigbee_status_t velmZigbee_adapterDeinit(void);
velm_zigbee_status_t velmZigbee_adapterEnable(void);
velm_zigbee_status_t velmZigbee_adapterDisable(void);
velm_zigbee_status_t velmZigbee_adapterReset(void);
velm_zigbee_status_t velmZigbee_adapterGetState(velmZigbee_adapterState_t* pState);
velm_zigbee_status_t velmZigbee_adapterRegisterEventHandler(
    const velmZigbee_adapterEventHandler_t event_handler, void* ctx);
/* Takes no ctx, so a registration is named by its function pointer alone. */
velm_zigbee_status_t velmZigbee_adapterUnregisterEventHandler(
    const velmZigbee_adapterEventHandler_t event_callback);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELM_ZIGBEE_ADAPTER_H */
