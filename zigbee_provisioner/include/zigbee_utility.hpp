// zigbee_utility.hpp - text conversions of the Zigbee radio plugin: hexadecimal command-line text
// to auth material, and printable names of network modes and middleware statuses.
#pragma once

#include <string>

#include "velm_provisioner_radio_structs.hpp"
#include "velm_zigbee/velm_zigbee_status.h"

namespace Velmora {
namespace DARAdedirorereVeva {
namespace Zigbee {
namespace Utility {

// Fills byteArray[0..byteLength) from the first 2*byteLength characters of hex, two hexadecimal
// digits (either case) per byte, in text order; the rest of hex is ignored.
// Throws std::invalid_argument: "Hex string is too short for the specified byte length." (nothing
// written) or "stoul" for a group that is not exactly two hex digits (earlier bytes stay written).
void HexStringToByteArray(const std::string& hex, char* byteArray, unsigned long byteLength);

// MAC (16 hex digits) and install code (36 hex digits) into a Zigbee auth material; the other
// bytes of the union are zero. Throws as HexStringToByteArray.
VelmAuthMaterial_t ReadAuthMaterialFromInput(const std::string& macStr,
                                             const std::string& installCodeStr);

std::string NetworkModeToString(VELM_NETWORK_MODE mode);

// The enumerator's own name for the statuses the plugin reports, else "Unknown QUIL Status".
std::string QuilStatusToString(velm_zigbee_status_t status);

}  // namespace Utility
}  // namespace Zigbee
}  // namespace DARAdedirorereVeva
}  // namespace Velmora
