// velm_provisioner_plugin_zigbee.hpp - the Zigbee radio plugin: pending zero-touch device list,
// network modes, node removal and network reset over the Zigbee manager API.
//
// The object takes no lock: it is used from the program's main thread, while the middleware's
// event thread reads m_callback through the session context. Set the callback before Init and
// keep the object alive for as long as events can arrive.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velm_provisioner_radio_interface.hpp"
#include "velm_zigbee/velm_zigbee_types.h"
#include "zigbee_mw_api.hpp"

namespace Velmora {
namespace DARAdedirorereVeva {
namespace Zigbee {

// True when the first length bytes of str and arr are equal.
bool compareChar(const char* str, const unsigned char* arr, size_t length);

// Copies the 8 MAC bytes and the 18 install-code bytes into a middleware device record.
void installCodeToDeviceInfo(const VelmZigbeeInstallCode& src, velmZigbee_ztsDeviceInfo_t& dest);

class ZigbeeRadioInterface : public VelmLPWProvisionerRadioInterface {
  public:
    ZigbeeRadioInterface() = default;
    ~ZigbeeRadioInterface() override;

    norv_statusCode_t Init() override;
    norv_statusCode_t AddAuthMaterial(VelmAuthMaterial_t authMaterial) override;
    norv_statusCode_t RemoveAuthMaterial(VelmAuthMaterial_t authMaterial) override;
    norv_statusCode_t RemoveAllAuthMaterials() override;
    norv_statusCode_t SetNetworkMode(VELM_NETWORK_MODE mode) override;
    void SetCallback(Callback callback) override;
    Callback GetCallback() override;
    norv_statusCode_t RemoveNode(int nodeId) override;
    norv_statusCode_t ResetNetwork() override;
    void SetStatus(VELM_PLUGIN_STATUS status) override;
    VELM_PLUGIN_STATUS GetStatus() override;

    VELM_NETWORK_MODE GetNetworkMode() const { return m_networkMode; }

    // Outside the radio contract: who joined and left, with node id and EUI-64. Set it before
    // Init, like the callback; it is called on the middleware's thread.
    void SetNodeObserver(VelmZigbeeNodeObserver observer) { m_nodeObserver = std::move(observer); }

    // Outside the radio contract: the node table, for naming nodes without ambiguity
    // (velm_zigbee_nodes.cpp). RemoveNode as above, also giving the record of the node it asked
    // to leave (zero-filled when it asked none).
    norv_statusCode_t RemoveNode(int nodeId, velmZigbee_nodeInfo_t& asked);
    // The node with this EUI-64: NORV_STATUS_NOT_FOUND when the network has none.
    norv_statusCode_t FindNode(const unsigned char (&eui64)[8], velmZigbee_nodeInfo_t& node);
    // Every node of the network, the coordinator included, in the middleware's table order.
    norv_statusCode_t ListNodes(std::vector<velmZigbee_nodeInfo_t>& nodes);

  private:
    VELM_PLUGIN_STATUS m_status = VELM_PLUGIN_STATUS_ERROR;
    std::vector<velmZigbee_ztsDeviceInfo_t> m_devices;
    // MAC and install-code bytes of every device in m_devices, so that a device given twice is
    // found without a pass over the list (tens of thousands of devices stay linear).
    std::unordered_set<std::string> m_deviceKeys;
    // The network starts as "open for zero touch" in the plugin's view, so that a first close
    // disables zero-touch joining on the radio.
    VELM_NETWORK_MODE m_networkMode = VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH;
    Callback m_callback;
    VelmZigbeeNodeObserver m_nodeObserver;
};

}  // namespace Zigbee
}  // namespace DARAdedirorereVeva
}  // namespace Velmora
