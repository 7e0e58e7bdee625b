// zigbee_mw_api.cpp - middleware start-up and the network event handler.
#include "zigbee_mw_api.hpp"

#include <string>

#include "velm_provisioner_logger.hpp"
#include "velm_provisioner_radio_interface.hpp"
#include "velm_zigbee/velm_zigbee_adapter.h"

void* localContext = nullptr;

namespace {

using Velmora::DARAdedirorereVeva::Callback;
using Velmora::DARAdedirorereVeva::Logger::LogError;
using Velmora::DARAdedirorereVeva::Logger::LogInfo;

}  // namespace

norv_statusCode_t velmZigbeeInit(void* context) {
    if (velmZigbee_adapterInit() != VELM_ZIGBEE_STATUS_OK) {
        LogInfo("[ZigBeeLib]: velmZigbee_adapterInit failed \n");
        return NORV_STATUS_ERROR;
    }
    LogInfo("[ZigBeeLib]: velmZigbee_adapterInit Success \n");
    localContext = context;
    // A failed registration only means that no event arrives; nothing more to do about it here.
    (void)velmZigbee_networkRegisterEventHandler(velmZigbeeNetworkCallback, context);
    return NORV_STATUS_OK;
}

norv_statusCode_t velmZigbeeAdapterDeInit() {
    return NORV_STATUS_OK;
}

void velmZigbeeNetworkCallback(velmZigbee_networkEvent_t event, void* /*ctx*/) {
    using namespace Velmora::DARAdedirorereVeva;
    LogInfo("[ZigbeeLib]: Received mw event: {}", static_cast<int>(event.type));

    // A copy, so the call below does not depend on the plugin's object staying untouched.
    Callback callback;
    if (localContext != nullptr) {
        callback = *static_cast<const Callback*>(localContext);
    }
    if (!callback) {
        LogError("[ZigbeeLib]: Error, Context is a null pointer.");
        return;
    }

    void* payload = nullptr;
    std::string payloadText;
    VELM_PLUGIN_STATUS status = VELM_PLUGIN_STATUS_READY;

    if (event.type == VELM_ZIGBEE_NETWORK_DEVICE_JOINED) {
        LogInfo("[ZigbeeLib]: Device Joined");
        LogInfo("[ZigBeeLib]: New Device Joined \n");
        if (const velmZigbee_nodeInfo_t* node = event.node) {
            const uint8_t* eui = node->device_info.eui64;
            LogInfo("[ZigBeeLib]: Node Id is 0x{:04X}\n", node->id);
            LogInfo("[ZigBeeLib]: EUID: {:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}\n",
                    eui[0], eui[1], eui[2], eui[3], eui[4], eui[5], eui[6], eui[7]);
        }
        payloadText.clear();
        payload = payloadText.data();
        callback(VELM_RADIO_EVENT_DEVICE_ADDED, payload);
    } else if (event.type == VELM_ZIGBEE_NETWORK_NOT_INITIALIZED) {
        LogInfo("[ZigbeeLib]: Network not initialized");
        status = VELM_PLUGIN_STATUS_ERROR;
        payload = &status;
        callback(VELM_RADIO_EVENT_STATE_CHANGE, payload);
    }
}
