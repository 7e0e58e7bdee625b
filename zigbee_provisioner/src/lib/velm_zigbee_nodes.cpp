// velm_zigbee_nodes.cpp - the Zigbee plugin's view of the node table, outside the radio
// contract: finding a node by the EUI-64 it keeps for life, and listing every node, so that an
// operator names a node without guessing at its network id.
#include <cstring>
#include <vector>

#include "velm_provisioner_logger.hpp"
#include "velm_provisioner_plugin_zigbee.hpp"
#include "velm_zigbee/velm_zigbee_network.h"
#include "zigbee_utility.hpp"

namespace Velmora {
namespace DARAdedirorereVeva {
namespace Zigbee {

namespace {

using Logger::LogError;
using Logger::LogInfo;
using Utility::QuilStatusToString;

// More than a Zigbee network's 16-bit addresses can name; a count above it is no table.
constexpr uint32_t kMaxNodes = 0x10000;

}  // namespace

norv_statusCode_t ZigbeeRadioInterface::FindNode(const unsigned char (&eui64)[8],
                                                 velmZigbee_nodeInfo_t& node) {
    LogInfo("[ZigBeeProv]: Finding node by EUI-64");
    std::memset(&node, 0, sizeof(node));
    const velm_zigbee_status_t status = velmZigbee_networkFindNode(eui64, &node);
    if (status == VELM_ZIGBEE_STATUS_NOT_FOUND) {
        return NORV_STATUS_NOT_FOUND;
    }
    if (status != VELM_ZIGBEE_STATUS_OK) {
        LogError("[ZigBeeProv]: Error failed to find node by EUI-64 with error {}",
                 QuilStatusToString(status));
        return NORV_STATUS_ERROR;
    }
    return NORV_STATUS_OK;
}

norv_statusCode_t ZigbeeRadioInterface::ListNodes(std::vector<velmZigbee_nodeInfo_t>& nodes) {
    LogInfo("[ZigBeeProv]: Listing nodes");
    nodes.clear();
    uint32_t count = 0;
    velm_zigbee_status_t status = velmZigbee_networkGetDeviceCount(&count);
    if (status != VELM_ZIGBEE_STATUS_OK) {
        LogError("[ZigBeeProv]: Error failed to count nodes with error {}",
                 QuilStatusToString(status));
        return NORV_STATUS_ERROR;
    }
    if (count > kMaxNodes) {
        LogError("[ZigBeeProv]: Error the middleware counts {} nodes", count);
        return NORV_STATUS_ERROR;
    }
    for (uint32_t index = 0; index < count; ++index) {
        velmZigbee_nodeInfo_t node;
        std::memset(&node, 0, sizeof(node));
        status = velmZigbee_networkGetNodeByIndex(index, &node);
        if (status == VELM_ZIGBEE_STATUS_PARAM_OUT_OF_RANGE) {
            break;  // a node left since the count: the table is shorter now
        }
        if (status != VELM_ZIGBEE_STATUS_OK) {
            LogError("[ZigBeeProv]: Error failed to get node {} of {} with error {}", index, count,
                     QuilStatusToString(status));
            return NORV_STATUS_ERROR;
        }
        nodes.push_back(node);
    }
    return NORV_STATUS_OK;
}

}  // namespace Zigbee
}  // namespace DARAdedirorereVeva
}  // namespace Velmora
