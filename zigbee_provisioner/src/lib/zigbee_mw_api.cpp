// zigbee_mw_api.cpp - middleware start-up and the network event handler.
#include "zigbee_mw_api.hpp"

#include <atomic>
#include <string>

#include "velm_provisioner_logger.hpp"
#include "velm_provisioner_radio_interface.hpp"
#include "velm_zigbee/velm_zigbee_adapter.h"

void* localContext = nullptr;

namespace {

// Atomic: a plugin object that goes away clears it while the event thread may read it.
std::atomic<const VelmZigbeeNodeObserver*> nodeObserver{nullptr};

void TellObserver(bool joined, const velmZigbee_nodeInfo_t* node) {
    const VelmZigbeeNodeObserver* observer = nodeObserver.load();
    if (observer != nullptr && *observer) {
        (*observer)(VelmZigbeeNodeEvent{joined, node});
    }
}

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

void velmZigbeeSetNodeObserver(const VelmZigbeeNodeObserver* observer) {
    nodeObserver.store(observer);
}

void velmZigbeeForgetNodeObserver(const VelmZigbeeNodeObserver* observer) {
    nodeObserver.compare_exchange_strong(observer, nullptr);
}

norv_statusCode_t velmZigbeeAdapterDeInit() {
    return NORV_STATUS_OK;
}

void velmZigbeeNetworkCallback(velmZigbee_networkEvent_t event, void* /*ctx*/) {
    using namespace Velmora::DARAdedirorereVeva;
    LogInfo("[ZigbeeLib]: Received mw event: {}", static_cast<int>(event.type));
    if (event.type == VELM_ZIGBEE_NETWORK_DEVICE_LEFT) {
        TellObserver(false, event.node);
    }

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
        // After the callback: a listener that ends the run on a join finds its lines printed.
        TellObserver(true, event.node);
    } else if (event.type == VELM_ZIGBEE_NETWORK_NOT_INITIALIZED) {
        LogInfo("[ZigbeeLib]: Network not initialized");
        status = VELM_PLUGIN_STATUS_ERROR;
        payload = &status;
        callback(VELM_RADIO_EVENT_STATE_CHANGE, payload);
    }
}
