// velm_provisioner_radio_structs.hpp - the records and enumerations that cross the radio contract:
// plugin status, network modes, radio event codes and the auth material of a device.
#pragma once

#include <cstddef>

namespace Velmora {
namespace DARAdedirorereVeva {

const int NUM_RADIO_INTERFACES = 4;

// State of a radio plugin as the provisioner core sees it.
enum VELM_PLUGIN_STATUS {
    VELM_PLUGIN_STATUS_ERROR = 0,
    VELM_PLUGIN_STATUS_INITIALIZED = 1,
    VELM_PLUGIN_STATUS_RUNNING = 2,
    VELM_PLUGIN_STATUS_READY = 3,
    VELM_PLUGIN_STATUS_STOPPED = 4,
};

// What the radio network is open for.
enum VELM_NETWORK_MODE {
    VELM_SMARTHOME_NETWORK_CLOSED = 0,
    VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH = 1,
    VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN = 2,
    VELM_SMARTHOME_NETWORK_OPEN_FOR_REMOVE = 3,
};

// Event codes passed as the first argument of a Callback. (The type name's spelling is the one
// every radio plugin already compiles against.)
enum VELM_RADIO_EVETNS {
    VELM_RADIO_EVENT_NONE = 0,
    VELM_RADIO_EVENT_SCAN_COMPLETE = 1,
    VELM_RADIO_EVENT_SCAN_RESULT = 2,
    VELM_RADIO_EVENT_STATE_CHANGE = 3,
    VELM_RADIO_EVENT_DEVICE_ADDED = 4,
    VELM_RADIO_EVENT_DEVICE_REMOVED = 5,
    VELM_RADIO_EVENT_DEVICE_FOUND = 6,
    VELM_RADIO_EVENT_DEVICE_LOST = 7,
    VELM_RADIO_EVENT_KEY = 8,
    VELM_RADIO_EVENT_NETWORK_SAVED = 9,
    VELM_RADIO_EVENT_NETWORK_RESTORED = 10,
    VELM_RADIO_EVENT_NETWORK_DELETED = 11,
    VELM_RADIO_EVENT_NETWORK_ENABLED = 12,
    VELM_RADIO_EVENT_NETWORK_DISABLED = 13,
    VELM_RADIO_EVENT_NETWORK_READY = 14,
    VELM_RADIO_EVENT_NETWORK_NOT_READY = 15,
    VELM_RADIO_EVENT_NETWORK_SCAN_COMPLETE = 16,
    VELM_RADIO_EVENT_NETWORK_SCAN_RESULT = 17,
    VELM_RADIO_EVENT_MATTER_EVENT = 18,
};

static_assert(sizeof(VELM_PLUGIN_STATUS) == 4 && sizeof(VELM_NETWORK_MODE) == 4 &&
                  sizeof(VELM_RADIO_EVETNS) == 4,
              "contract enumerations are 4 bytes");

// Auth material as raw bytes, not text.
struct VelmZwaveDsk {
    char dsk[48];
};

struct VelmZigbeeInstallCode {
    char mac[8];            // EUI-64, byte 0 first as written in the text it came from
    char install_code[18];  // install code with its CRC
};

union VelmAuthMaterial_t {
    VelmZwaveDsk zwave_dsk;
    VelmZigbeeInstallCode zigbee_install_code;
};

static_assert(sizeof(VelmZigbeeInstallCode) == 26, "install code record is 26 raw bytes");
static_assert(offsetof(VelmZigbeeInstallCode, install_code) == 8, "install code follows the MAC");

}  // namespace DARAdedirorereVeva
}  // namespace Velmora
