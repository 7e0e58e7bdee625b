// zigbee_mw_api.hpp - the middleware session of the Zigbee plugin: starts the middleware and turns
// its network events into radio events for the plugin's Callback.
#pragma once

#include <functional>

#include "velm_status.h"
#include "velm_zigbee/velm_zigbee_network.h"

// A node that joined or left, for a listener that needs more than the radio events carry. node
// is null when the middleware sent no node record, and valid only during the call.
struct VelmZigbeeNodeEvent {
    bool joined;  // false: the node left
    const velmZigbee_nodeInfo_t* node;
};
using VelmZigbeeNodeObserver = std::function<void(const VelmZigbeeNodeEvent&)>;

// Address of the plugin's stored Callback after a successful velmZigbeeInit; never cleared. The
// event handler reads it on the middleware's thread, so the plugin lives as long as events can
// arrive and its callback is set before Init.
extern void* localContext;

// Starts the middleware and registers velmZigbeeNetworkCallback with context as its context.
// NORV_STATUS_OK or NORV_STATUS_ERROR.
norv_statusCode_t velmZigbeeInit(void* context);

// Optional second listener of the network event handler: called on the middleware's thread for
// every DEVICE_JOINED (after the Callback) and DEVICE_LEFT. Set before velmZigbeeInit and never
// replaced, like the Callback; the observer must stay alive as long as events can arrive.
void velmZigbeeSetNodeObserver(const VelmZigbeeNodeObserver* observer);

// Unsets observer if it is the one set, so that no later event reaches a listener that is gone.
void velmZigbeeForgetNodeObserver(const VelmZigbeeNodeObserver* observer);

// Kept for symmetry with Init; the middleware stays up and the handler registered.
norv_statusCode_t velmZigbeeAdapterDeInit();

// Network event handler, called on the middleware's event thread. DEVICE_JOINED becomes
// VELM_RADIO_EVENT_DEVICE_ADDED (empty text payload), NOT_INITIALIZED becomes
// VELM_RADIO_EVENT_STATE_CHANGE (payload: a VELM_PLUGIN_STATUS of ERROR); others are only logged.
void velmZigbeeNetworkCallback(velmZigbee_networkEvent_t event, void* ctx);
