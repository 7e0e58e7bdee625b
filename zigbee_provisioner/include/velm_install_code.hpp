// velm_install_code.hpp - install-code checks of the provisioner, before the radio is touched:
// the code's CRC, the texts a code label or QR code carries, and the per-device verdicts of a
// device list. Pure functions over texts: no I/O, no state, callable from any thread.
//
// No text made here holds an install code: a device is named by its place in the list, where it
// came from and its MAC address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora {
namespace DARAdedirorereVeva {
namespace Zigbee {
namespace InstallCode {

// A run takes at most this many devices, from the command line and an auth file together: more
// than a Zigbee network can hold.
constexpr std::size_t kMaxDevices = 65535;

// CRC-16/X-25 (polynomial 0x1021 reflected, initial value and final XOR 0xFFFF) of the bytes:
// what a Zigbee install code carries, low byte first, after its key bytes.
std::uint16_t Crc16X25(const std::uint8_t* data, std::size_t size);

// The CRC as the code's text holds it: four hex digits, low byte first (0xB5C3 is "C3B5").
std::string CrcText(std::uint16_t crc);

// One device word of the command line or one auth-file line, split into MAC and install-code
// text. Besides "MAC:code" (split at the first ':', nothing trimmed), two label forms:
//   Zigbee 3.0 "Z:<EUI64>$I:<code>": fields separated by '$' or '%', in any order, other fields
//     allowed (their content is not looked at); tags Z and I in either case, once each;
//   "<EUI64>|<code>": exactly one '|'.
// A label's texts lose the blanks around them; a text with '$' or '%', or one starting with a
// "Z:" field, is a Zigbee label.
struct DeviceText {
    enum class Form { Pair, ZigbeeLabel, PipeLabel, NoSeparator, BadLabel };
    Form form = Form::NoSeparator;
    std::string mac;
    std::string code;
    std::string problem;  // BadLabel: what is wrong, without the text itself
};
DeviceText SplitDeviceText(std::string_view text);

// One device as given: its texts and where it came from ("command line", "codes.txt line 4").
struct DeviceEntry {
    std::string mac;
    std::string code;
    std::string origin;
};

struct DeviceVerdict {
    std::vector<std::string> problems;  // the device cannot be handed to the radio
    std::vector<std::string> warnings;  // it can, but the operator should know
    std::string code;                   // the install-code text to use (CRC replaced on fixCrc)
    bool lengthProblem = false;         // MAC or code of the wrong length
    bool hexProblem = false;            // a character that is no hexadecimal digit
    bool duplicate = false;             // the same MAC and code as an earlier device
};

struct CheckReport {
    std::vector<DeviceVerdict> devices;  // one per entry, in order; empty when tooMany
    bool tooMany = false;                // more than kMaxDevices entries: none was checked
    std::size_t failed = 0;              // devices with a problem
    bool anyLength = false;
    bool anyHex = false;
    bool onlyDuplicates = false;  // every failed device is a duplicate and nothing else
};

// Checks every device in one pass (linear in the number of devices): lengths (16 and 36), hex
// digits, the CRC over the code's first 16 bytes, and EUI-64s given twice (the same code: a
// problem, another code: a warning). fixCrc turns a CRC mismatch into a warning and gives the
// corrected code.
CheckReport CheckDevices(const std::vector<DeviceEntry>& devices, bool fixCrc);

// "Device 3 (MAC 0011223344556677, codes.txt line 4)": the MAC text only when it has the length of
// one, so a swapped pair never prints an install code.
std::string DeviceName(std::size_t position, const DeviceEntry& device);

// The MAC text when it has a MAC's length, else empty.
std::string PrintableMac(const std::string& mac);

}  // namespace InstallCode
}  // namespace Zigbee
}  // namespace DARAdedirorereVeva
}  // namespace Velmora
