// velm_provisioner_plugin_zigbee.cpp - Zigbee implementation of the radio contract.
#include "velm_provisioner_plugin_zigbee.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "velm_provisioner_logger.hpp"
#include "velm_zigbee/velm_zigbee_adapter.h"
#include "velm_zigbee/velm_zigbee_command.h"
#include "velm_zigbee/velm_zigbee_network.h"
#include "zigbee_mw_api.hpp"
#include "zigbee_utility.hpp"

namespace Velmora {
namespace DARAdedirorereVeva {
namespace Zigbee {

namespace {

using Logger::LogError;
using Logger::LogInfo;
using Utility::NetworkModeToString;
using Utility::QuilStatusToString;

const char* const kLoggerName = "DARAdedirorereVeva";

// Compares the same 26 bytes that DeviceKey joins, so the list and the key set agree on what one
// device is.
bool SameDevice(const VelmZigbeeInstallCode& code, const velmZigbee_ztsDeviceInfo_t& device) {
    return compareChar(code.mac, device.mac_address, sizeof(code.mac)) &&
           compareChar(code.install_code, device.install_code, sizeof(code.install_code));
}

// The bytes that make a device the same as another: its MAC and its install code.
std::string DeviceKey(const VelmZigbeeInstallCode& code) {
    // The explicit lengths matter: both arrays are binary, and a zero byte must not end the
    // string. The key has 8 + 18 = 26 bytes.
    return std::string(code.mac, sizeof(code.mac)) +
           std::string(code.install_code, sizeof(code.install_code));
}

// Runs one middleware call; on failure logs message with the status name and returns false.
bool Call(velm_zigbee_status_t status, fmt::format_string<std::string> message) {
    // The middleware call is evaluated as the argument and has already run here. Chained with ||,
    // a failed first Call keeps the second middleware call from being made.
    if (status == VELM_ZIGBEE_STATUS_OK) {
        return true;
    }
    LogError(message, QuilStatusToString(status));
    return false;
}

}  // namespace

// Compares raw bytes, zeros included, so both buffers must hold at least length bytes.
bool compareChar(const char* str, const unsigned char* arr, size_t length) {
    return std::memcmp(str, arr, length) == 0;
}

void installCodeToDeviceInfo(const VelmZigbeeInstallCode& src, velmZigbee_ztsDeviceInfo_t& dest) {
    // The copies below take their size from src; these checks stop the build if either record
    // changes its size.
    static_assert(sizeof(dest.mac_address) == sizeof(src.mac), "8-byte EUI-64");
    static_assert(sizeof(dest.install_code) == sizeof(src.install_code), "18-byte install code");
    std::memcpy(dest.mac_address, src.mac, sizeof(src.mac));
    std::memcpy(dest.install_code, src.install_code, sizeof(src.install_code));
}

// The observer was registered by address, so it has to be withdrawn before the member it points to
// is destroyed.
ZigbeeRadioInterface::~ZigbeeRadioInterface() {
    velmZigbeeForgetNodeObserver(&m_nodeObserver);
}

norv_statusCode_t ZigbeeRadioInterface::Init() {
    // Throws when the logger cannot be made (e.g. a settings segment that cannot be opened); the
    // middleware is not started then, and the caller reports it.
    Logger::initializeLogger(kLoggerName);
    // Set before the middleware starts, since events may arrive as soon as velmZigbeeInit has
    // registered the handler. The middleware session gets the addresses of m_nodeObserver and
    // m_callback, so this object must stay where it is in memory.
    velmZigbeeSetNodeObserver(&m_nodeObserver);
    const norv_statusCode_t status = velmZigbeeInit(&m_callback);
    m_status = status == NORV_STATUS_OK ? VELM_PLUGIN_STATUS_READY : VELM_PLUGIN_STATUS_ERROR;
    return status;
}

// Asks the adapter on each call and stores the answer in m_status, replacing whatever Init or
// SetStatus left there. A failed query counts as ERROR.
VELM_PLUGIN_STATUS ZigbeeRadioInterface::GetStatus() {
    LogInfo("[ZigBeeProv]: Getting status");
    velmZigbee_adapterState_t state = VELM_ZIGBEE_ADAPTER_SERVICE_READY;
    VELM_PLUGIN_STATUS result = VELM_PLUGIN_STATUS_READY;
    const velm_zigbee_status_t status = velmZigbee_adapterGetState(&state);
    if (status != VELM_ZIGBEE_STATUS_OK) {
        LogError("[ZigBeeProv]: Error getting adapter state {}", QuilStatusToString(status));
        result = VELM_PLUGIN_STATUS_ERROR;
    } else {
        switch (state) {
            case VELM_ZIGBEE_ADAPTER_OFF:
                result = VELM_PLUGIN_STATUS_STOPPED;
                break;
            case VELM_ZIGBEE_ADAPTER_ON:
                result = VELM_PLUGIN_STATUS_RUNNING;
                break;
            case VELM_ZIGBEE_ADAPTER_STATE_ERROR:
                result = VELM_PLUGIN_STATUS_ERROR;
                break;
            default:  // SERVICE_READY and the transitional and callback states
                result = VELM_PLUGIN_STATUS_READY;
                break;
        }
    }
    m_status = result;
    return result;
}

// Changes only the stored value; the adapter is not touched, and the next GetStatus overwrites it.
void ZigbeeRadioInterface::SetStatus(VELM_PLUGIN_STATUS status) {
    LogInfo("[ZigBeeProv]: Setting status");
    m_status = status;
}

// Queues a device for the next zero-touch opening; nothing reaches the middleware until
// SetNetworkMode. m_devices holds the records in one contiguous block, as the allow-list call
// takes them, and m_deviceKeys holds one key for each so that repeats are found without a search.
// Every change must keep the two in step.
norv_statusCode_t ZigbeeRadioInterface::AddAuthMaterial(VelmAuthMaterial_t authMaterial) {
    LogInfo("[ZigBeeProv]: Adding auth material");
    try {
        const VelmZigbeeInstallCode& code = authMaterial.zigbee_install_code;
        // Inserting is also the test for a repeat. If it throws, neither container has changed.
        if (!m_deviceKeys.insert(DeviceKey(code)).second) {
            return NORV_STATUS_ALREADY_INITIALIZED;
        }
        velmZigbee_ztsDeviceInfo_t device{};
        installCodeToDeviceInfo(code, device);
        try {
            m_devices.push_back(device);
        } catch (...) {
            // Without this, a device that never got into m_devices would be refused as a repeat on
            // the next try.
            m_deviceKeys.erase(DeviceKey(code));
            throw;
        }
        return NORV_STATUS_OK;
    } catch (const std::exception& e) {
        LogError("[ZigBeeProv]: Error adding auth material {}", e.what());
        return NORV_STATUS_ERROR;
    }
}

// Removes a device that is still queued; it does not take one off the middleware's allow list. A
// device that is not queued also gives NORV_STATUS_OK.
norv_statusCode_t ZigbeeRadioInterface::RemoveAuthMaterial(VelmAuthMaterial_t authMaterial) {
    LogInfo("[ZigBeeProv]: Removing auth material");
    try {
        const VelmZigbeeInstallCode& code = authMaterial.zigbee_install_code;
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const auto& device) { return SameDevice(code, device); });
        // One match is enough, because AddAuthMaterial refuses repeats.
        if (it != m_devices.end()) {
            m_devices.erase(it);
            m_deviceKeys.erase(DeviceKey(code));
        }
        return NORV_STATUS_OK;
    } catch (const std::exception& e) {
        LogError("[ZigBeeProv]: Error removing auth material {}", e.what());
        return NORV_STATUS_ERROR;
    }
}

norv_statusCode_t ZigbeeRadioInterface::RemoveAllAuthMaterials() {
    LogInfo("[ZigBeeProv]: Removing all auth materials");
    // Empties only the local queue, both halves together; devices already handed to the middleware
    // are not affected.
    m_devices.clear();
    m_deviceKeys.clear();
    return NORV_STATUS_OK;
}

// Opens or closes the network for joining. m_networkMode remembers which way it was opened, so
// that closing picks the matching middleware call. The queued devices are dropped once an opening
// succeeds and kept when it fails, so the caller can try again without adding them anew.
norv_statusCode_t ZigbeeRadioInterface::SetNetworkMode(VELM_NETWORK_MODE mode) {
    LogInfo("[ZigBeeProv]: Set network mode {}", NetworkModeToString(mode));
    norv_statusCode_t result = NORV_STATUS_OK;
    switch (mode) {
        case VELM_SMARTHOME_NETWORK_CLOSED:
            if (m_networkMode == VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH) {
                if (!Call(velmZigbee_networkZtsDisable(),
                          "[ZigBeeProv]: Error failed to disable ZTS mode with error {}")) {
                    result = NORV_STATUS_ERROR;
                }
            } else if (m_networkMode == VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN) {
                if (!Call(velmZigbee_networkStopPermitJoin(),
                          "[ZigBeeProv]: Error failed to disable permit join mode with "
                          "error {}")) {
                    result = NORV_STATUS_ERROR;
                }
            }
            // The plugin's resting mode is "zero touch", so the next close disables it again.
            m_networkMode = VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH;
            break;
        case VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH:
            // Zero touch admits devices from the allow list, so an empty queue is refused before
            // any middleware call. The devices are added first and the mode enabled after; if
            // adding fails, enabling is not attempted.
            if (m_devices.empty()) {
                LogError("[ZigBeeProv]: No devices found");
                result = NORV_STATUS_ERROR;
            } else if (!Call(velmZigbee_networkZtsAddDevices(
                                 m_devices.data(), static_cast<uint32_t>(m_devices.size())),
                             "[ZigBeeProv]: Failed to add devices to ZTS allowlist with "
                             "error {}") ||
                       !Call(velmZigbee_networkZtsEnable(),
                             "[ZigBeeProv]: Error failed to enable ZTS mode with error {}")) {
                result = NORV_STATUS_ERROR;
            } else {
                m_networkMode = VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH;
                m_devices.clear();
                m_deviceKeys.clear();
            }
            break;
        case VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN:
            if (!Call(velmZigbee_networkStartPermitJoin(),
                      "[ZigBeeProv]: Error failed to enable permit join mode with error {}")) {
                result = NORV_STATUS_ERROR;
            } else {
                m_networkMode = VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN;
                // Legacy joining does not send the queue, yet a successful opening discards it
                // just the same.
                m_devices.clear();
                m_deviceKeys.clear();
            }
            break;
        default:
            // An unknown mode leaves both the network and the queue unchanged.
            result = NORV_STATUS_NOT_SUPPORTED;
            break;
    }
    return result;
}

void ZigbeeRadioInterface::SetCallback(Callback callback) {
    // Assigns into the member whose address Init passes on, and the event thread reads it there,
    // so this belongs before Init.
    m_callback = std::move(callback);
}

Callback ZigbeeRadioInterface::GetCallback() {
    return m_callback;
}

norv_statusCode_t ZigbeeRadioInterface::RemoveNode(int nodeId) {
    // Receives the node record, which callers of this overload do not need.
    velmZigbee_nodeInfo_t asked;
    return RemoveNode(nodeId, asked);
}

// Closes joining, looks the node up by its network id and asks it to leave. On success node holds
// the record that was found, so the caller can tell which device was asked.
norv_statusCode_t ZigbeeRadioInterface::RemoveNode(int nodeId, velmZigbee_nodeInfo_t& node) {
    // Cleared before the first return, so an id out of range leaves zeros and not stale data.
    std::memset(&node, 0, sizeof(node));
    LogInfo("[ZigBeeProv]: Removing node {}", nodeId);
    // A Zigbee network id has 16 bits; anything else would remove whichever node owns the low
    // 16 bits, so such an id is simply not found.
    if (nodeId < 0 || nodeId > 0xFFFF) {
        // For example, 65537 (0x10001) cut to 16 bits would be node 1. This path returns before
        // joining is closed, so the network is left as it was.
        LogInfo("[ZigBeeProv]: Node id {} is not a Zigbee network id", nodeId);
        return NORV_STATUS_NOT_FOUND;
    }
    LogInfo("[ZigBeeProv]: Stopping permit join mode.");
    // Comes before the leave request because a node could join again while joining is open. A
    // failure here is logged but does not prevent the removal.
    if (Call(velmZigbee_networkStopPermitJoin(),
             "[ZigBeeProv]: Error failed to disable permit join mode with error {}")) {
        m_networkMode = VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH;
    } else {
        LogInfo("[ZigBeeProv]: Continuing to remove node {}", nodeId);
    }

    // The cast loses nothing after the range check above. The record filled here is what the leave
    // request is built from.
    const velm_zigbee_status_t lookup =
        velmZigbee_networkGetNodeFromNodeId(static_cast<uint16_t>(nodeId), &node);
    if (lookup != VELM_ZIGBEE_STATUS_OK) {
        LogInfo("[ZigBeeProv]: Error failed to get node by index with error {}",
                QuilStatusToString(lookup));
        return NORV_STATUS_NOT_FOUND;
    }
    if (!Call(velmZigbee_zdoSendNodeLeaveRequest(&node),
              "[ZigBeeProv]: Error failed to send node leave request with error {}")) {
        return NORV_STATUS_ERROR;
    }
    // Means that the request was accepted, not that the node has gone; its departure is reported
    // later by a DEVICE_LEFT event.
    return NORV_STATUS_OK;
}

// Closes both ways of joining, resets the adapter, then forms a new network. One failed step makes
// the result ERROR; the log tells which one. Devices queued in m_devices stay queued.
norv_statusCode_t ZigbeeRadioInterface::ResetNetwork() {
    LogInfo("[ZigBeeProv]: Resetting network.");
    norv_statusCode_t result = NORV_STATUS_OK;
    // Every step runs whatever the previous ones gave.
    if (!Call(velmZigbee_networkZtsDisable(),
              "[ZigBeeProv]: Error failed to disable ZTS mode with error {}")) {
        result = NORV_STATUS_ERROR;
    }
    if (!Call(velmZigbee_networkStopPermitJoin(),
              "[ZigBeeProv]: Error failed to disable permit join mode with error {}")) {
        result = NORV_STATUS_ERROR;
    }
    if (!Call(velmZigbee_adapterReset(),
              "[ZigBeeProv]: Error failed to reset network with error {}")) {
        result = NORV_STATUS_ERROR;
    }
    // Has to come last: a reset after this step would act on the network just formed.
    if (!Call(velmZigbee_networkFormNetworkAuto(),
              "[ZigBeeProv]: Error failed to form network with error {}")) {
        result = NORV_STATUS_ERROR;
    }
    return result;
}

}  // namespace Zigbee
}  // namespace DARAdedirorereVeva
}  // namespace Velmora
