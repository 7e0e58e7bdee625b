// zigbee_utility.cpp - hexadecimal text to bytes, and printable names for log messages.
#include "zigbee_utility.hpp"

#include <stdexcept>

#include "velm_hex_digit.hpp"

namespace Velmora {
namespace DARAdedirorereVeva {
namespace Zigbee {
namespace Utility {

// Reads the first 2 * byteLength characters, high digit first, and ignores what follows: "A1B2C"
// with byteLength 2 gives A1 B2. A caller that needs an exact length must check it beforehand, as
// AddDevices does with 16 and 36 characters.
void HexStringToByteArray(const std::string& hex, char* byteArray, unsigned long byteLength) {
    // Compared as hex.size() / 2 so that a huge byteLength cannot wrap the product.
    if (hex.size() / 2 < byteLength) {
        // Thrown before the first write, so a text that is too short leaves byteArray as it was.
        throw std::invalid_argument("Hex string is too short for the specified byte length.");
    }
    for (unsigned long i = 0; i < byteLength; ++i) {
        // The length check above keeps both indexes inside hex: the largest, 2 * byteLength - 1,
        // is below hex.size().
        const int high = HexDigitValue(hex[2 * i]);
        const int low = HexDigitValue(hex[2 * i + 1]);
        // Only two real digits make a byte: a sign, a blank or a stray letter is a typo that would
        // otherwise put a wrong key on the radio's allow list. "stoul" is the text operators see
        // for a bad digit.
        if (high < 0 || low < 0) {
            // Bytes before position i are already written by now, so the caller must drop the
            // buffer on an exception. DevicesPass prints the same word in its own message, so a
            // change here has to be made there too.
            throw std::invalid_argument("stoul");
        }
        // For "A7", high is 10 and low is 7: 160 | 7 is 167, or 0xA7. Where char is signed this
        // reads back as a negative number, so convert to unsigned char before doing arithmetic or
        // printing.
        byteArray[i] = static_cast<char>((high << 4) | low);
    }
}

// An exception from either conversion passes through to the caller, and the half-filled local
// struct is lost with it, so no partial material gets out. AddDevices catches it and ends its loop
// there.
VelmAuthMaterial_t ReadAuthMaterialFromInput(const std::string& macStr,
                                             const std::string& installCodeStr) {
    VelmAuthMaterial_t material{};
    // A reference, not a copy: the conversions below write straight into the struct that is
    // returned.
    VelmZigbeeInstallCode& code = material.zigbee_install_code;
    HexStringToByteArray(macStr, code.mac, sizeof(code.mac));
    HexStringToByteArray(installCodeStr, code.install_code, sizeof(code.install_code));
    return material;
}

// The switch has no default, so a compiler with switch warnings turned on can point out a mode
// added to the enum but not here.
std::string NetworkModeToString(VELM_NETWORK_MODE mode) {
    switch (mode) {
        case VELM_SMARTHOME_NETWORK_CLOSED:
            return "VELM_SMARTHOME_NETWORK_CLOSED";
        case VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH:
            return "VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH";
        case VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN:
            return "VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN";
        case VELM_SMARTHOME_NETWORK_OPEN_FOR_REMOVE:
            return "VELM_SMARTHOME_NETWORK_OPEN_FOR_REMOVE";
    }
    // Reached only by a value that matches none of the cases, such as an integer cast to the enum.
    return "Unknown VELM_NETWORK_MODE";
}

// FindNode and ListNodes put this text in their error logs. A code without a case loses its number
// there, so log the number as well if it matters.
std::string QuilStatusToString(velm_zigbee_status_t status) {
// Pasting and quoting the same word keeps the case label and its text in step: TIMEOUT gives case
// VELM_ZIGBEE_STATUS_TIMEOUT and that name as a string. Operands of # and ## are not
// macro-expanded, so EOF below stays a plain word even where the C library's EOF macro is defined.
#define VELM_STATUS_NAME_(word)     \
    case VELM_ZIGBEE_STATUS_##word: \
        return "VELM_ZIGBEE_STATUS_" #word;
    // Deliberately not every enumerator: the event, ATZ, BT, registration, power and protocol
    // codes never come back from the calls the plugin makes, and print as unknown.
    switch (status) {
        VELM_STATUS_NAME_(OK)
        VELM_STATUS_NAME_(GENERAL_ERROR)
        VELM_STATUS_NAME_(TIMEOUT)
        VELM_STATUS_NAME_(OUT_OF_RESOURCES)
        VELM_STATUS_NAME_(OUT_OF_MEMORY)
        VELM_STATUS_NAME_(OUT_OF_HANDLES)
        VELM_STATUS_NAME_(NOT_SUPPORTED)
        VELM_STATUS_NAME_(NO_PERMISSION)
        VELM_STATUS_NAME_(NOT_FOUND)
        VELM_STATUS_NAME_(NULL_POINTER)
        VELM_STATUS_NAME_(PARAM_OUT_OF_RANGE)
        VELM_STATUS_NAME_(BAD_PARAM)
        VELM_STATUS_NAME_(INCOMPATIBLE_PARAMS)
        VELM_STATUS_NAME_(IO_ERROR)
        VELM_STATUS_NAME_(TRY_AGAIN)
        VELM_STATUS_NAME_(BUSY)
        VELM_STATUS_NAME_(DEAD_LOCK)
        VELM_STATUS_NAME_(DATA_TYPE_OVERFLOW)
        VELM_STATUS_NAME_(BUFFER_OVERFLOW)
        VELM_STATUS_NAME_(IN_PROGRESS)
        VELM_STATUS_NAME_(CANCELED)
        VELM_STATUS_NAME_(OWNER_DEAD)
        VELM_STATUS_NAME_(UNRECOVERABLE)
        VELM_STATUS_NAME_(PORT_INVALID)
        VELM_STATUS_NAME_(PORT_NOT_OPEN)
        VELM_STATUS_NAME_(UNINITIALIZED)
        VELM_STATUS_NAME_(ALREADY_INITIALIZED)
        VELM_STATUS_NAME_(ALREADY_EXISTS)
        VELM_STATUS_NAME_(BELOW_THRESHOLD)
        VELM_STATUS_NAME_(STOPPED)
        VELM_STATUS_NAME_(STORAGE_READ_FAIL)
        VELM_STATUS_NAME_(STORAGE_WRITE_FAIL)
        VELM_STATUS_NAME_(STORAGE_ERASE_FAIL)
        VELM_STATUS_NAME_(STORAGE_FULL)
        VELM_STATUS_NAME_(NOT_IMPLEMENTED)
        VELM_STATUS_NAME_(RESOURCE_RECLAIMABLE)
        VELM_STATUS_NAME_(DATA_CORRUPTED)
        VELM_STATUS_NAME_(CONNECTED)
        VELM_STATUS_NAME_(DISCONNECTED)
        VELM_STATUS_NAME_(RESET)
        VELM_STATUS_NAME_(FAILURE_UNKNOWN_FILESYSTEM)
        VELM_STATUS_NAME_(FAILURE_MAX_FILESYSTEMS)
        VELM_STATUS_NAME_(FAILURE_INCOMPATIBLE_FILE)
        VELM_STATUS_NAME_(FAILURE_FILE_NOT_OPEN)
        VELM_STATUS_NAME_(EOF)
        VELM_STATUS_NAME_(MAX_FILE_SIZE_REACHED)
        VELM_STATUS_NAME_(FAILURE_UNKNOWN_FILE)
        VELM_STATUS_NAME_(DIR_EXISTS)
        VELM_STATUS_NAME_(DIR_NOT_SUPPORTED)
        VELM_STATUS_NAME_(INVALID_PATH)
        VELM_STATUS_NAME_(DATA_LEN_INVALID)
        VELM_STATUS_NAME_(NO_NET)
        VELM_STATUS_NAME_(NET_CONNECTION_ERROR)
        VELM_STATUS_NAME_(NET_CONNECTION_TIMEOUT_ERROR)
        VELM_STATUS_NAME_(NET_TRANSMIT_ABORT_ERROR)
        VELM_STATUS_NAME_(NET_RECEIVE_ABORT_ERROR)
        VELM_STATUS_NAME_(NET_AUTH_FAILURE)
        VELM_STATUS_NAME_(CLI_HELP_COMMAND)
        VELM_STATUS_NAME_(CLI_FUNC_ERROR)
        VELM_STATUS_NAME_(DEVICE_INFO_INTERNAL_ERROR)
        VELM_STATUS_NAME_(DEVICE_INFO_ENTRY_NOT_SUPPORTED)
        VELM_STATUS_NAME_(THERMAL_GETDATA_ERR)
        VELM_STATUS_NAME_(THERMAL_LOAD_POLICY_ERR)
        VELM_STATUS_NAME_(THERMAL_FUNC_ERR)
        VELM_STATUS_NAME_(BAUDRATE_INVALID)
        VELM_STATUS_NAME_(PARITY_INVALID)
        VELM_STATUS_NAME_(STOP_BITS_INVALID)
        VELM_STATUS_NAME_(FLOW_CONTROL_INVALID)
        VELM_STATUS_NAME_(DEVICE_STATE_INVALID)
        VELM_STATUS_NAME_(HW_FAILURE)
        VELM_STATUS_NAME_(DEVICE_OPERATION_ERROR)
        VELM_STATUS_NAME_(INIT_ERROR)
        VELM_STATUS_NAME_(POLICY_WRITE_INVALID)
        VELM_STATUS_NAME_(DEVICE_NOT_FOUND)
        VELM_STATUS_NAME_(DEVICE_NO_CONFIG)
        VELM_STATUS_NAME_(DB_OPEN_ERROR)
        default:
            // Takes in the codes left out on purpose. It also quiets the usual switch warning, so
            // a newly added status is not pointed out and has to be listed by hand.
            break;
    }
#undef VELM_STATUS_NAME_
    return "Unknown QUIL Status";
}

}  // namespace Utility
}  // namespace Zigbee
}  // namespace DARAdedirorereVeva
}  // namespace Velmora
