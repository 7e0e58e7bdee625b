/*
 * zb_adapter.h - the radio adapter: start and stop, state, adapter events.
 */
#ifndef QUIL_ZB_ADAPTER_H
#define QUIL_ZB_ADAPTER_H

#include <quil/zb_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Brings the radio adapter up and down, reads its state, and attaches the handler that receives
   adapter events. The operations answer with a quil_status_t, so the state itself comes back
   through pState and later changes arrive as events. */
quil_status_t quilZb_adapterInit(void);
quil_status_t quilZb_adapterDeinit(void);
quil_status_t quilZb_adapterEnable(void);
quil_status_t quilZb_adapterDisable(void);
quil_status_t quilZb_adapterReset(void);
quil_status_t quilZb_adapterGetState(quilZb_adapterState_t* pState);
quil_status_t quilZb_adapterRegisterEventHandler(const quilZb_adapterEventHandler_t event_handler,
                                                 void* ctx);
quil_status_t quilZb_adapterUnregisterEventHandler(
    const quilZb_adapterEventHandler_t event_callback);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIL_ZB_ADAPTER_H */
