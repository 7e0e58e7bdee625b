// velm_install_code.cpp - install-code CRC, label forms and the device-list check.
#include "velm_install_code.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "velm_hex_digit.hpp"

namespace Velmora {
namespace DARAdedirorereVeva {
namespace Zigbee {
namespace InstallCode {

namespace {

// Lengths in text characters, two per byte: 16 for the 8-byte EUI-64 and 36 for the 18 bytes of
// key and CRC.
constexpr std::size_t kMacDigits = 16;
constexpr std::size_t kCodeDigits = 36;
constexpr std::size_t kKeyBytes = 16;  // the CRC covers these, and follows them
constexpr std::size_t kCodeBytes = kKeyBytes + 2;
constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into the caller's text, so the result must not outlive it; blank text gives an
// empty view.
std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Hex text of exactly 2 * out.size() digits into bytes; false on any other character.
template <std::size_t N>
bool HexBytes(const std::string& text, std::array<std::uint8_t, N>& out) {
    // Indexes text without looking at its length, so the caller must have checked it first, as
    // CheckDevices does. On failure out keeps the bytes converted so far.
    for (std::size_t i = 0; i < N; ++i) {
        const int high = HexDigitValue(text[2 * i]);
        const int low = HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// Accepts the tag in either case: tag must be an upper-case letter, and adding 'a' - 'A' gives its
// lower-case form. The size test comes first, so short fields are never indexed.
bool TagIs(std::string_view field, char tag) {
    return field.size() >= 2 && (field[0] == tag || field[0] == tag + ('a' - 'A')) &&
           field[1] == ':';
}

DeviceText BadLabel(std::string problem) {
    DeviceText device;
    device.form = DeviceText::Form::BadLabel;
    device.problem = std::move(problem);
    return device;
}

// Cuts the label at each '$' or '%' and picks out the Z: and I: fields, in whatever order they
// stand; fields with other tags are ignored. "Z:A$I:B" gives mac "A" and code "B". The values are
// not checked here; CheckDevices does that.
DeviceText ZigbeeLabel(std::string_view text) {
    DeviceText device;
    device.form = DeviceText::Form::ZigbeeLabel;
    int zFields = 0;
    int iFields = 0;
    std::size_t start = 0;
    // The <= lets a label that ends in a separator yield one last empty field; after the final
    // field start is size + 1 and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("$%", start), text.size());
        const std::string_view field = Trim(text.substr(start, end - start));
        if (TagIs(field, 'Z')) {
            device.mac = std::string(Trim(field.substr(2)));
            ++zFields;
        } else if (TagIs(field, 'I')) {
            device.code = std::string(Trim(field.substr(2)));
            ++iFields;
        }
        start = end + 1;
    }
    // A repeated field overwrites the earlier value in the loop, so the counts are what reveals
    // it; such a label is refused instead of choosing one of the values.
    if (zFields != 1 || iFields != 1) {
        return BadLabel(
            "code label needs one Z: field (EUI-64) and one I: field (install code), has " +
            std::to_string(zFields) + " and " + std::to_string(iFields));
    }
    return device;
}

}  // namespace

// Bitwise CRC with the lowest bit first, using the reflected polynomial 0x8408, a start value of
// 0xFFFF and a final inversion. The nine ASCII characters "123456789" give 0x906E; empty input
// gives 0.
std::uint16_t Crc16X25(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

// Writes the low byte first, the order in which the CRC stands at the end of an install code:
// 0x906E becomes "6E90".
std::string CrcText(std::uint16_t crc) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::uint8_t low = crc & 0xFF;
    const std::uint8_t high = crc >> 8;
    return {kDigits[low >> 4], kDigits[low & 0xF], kDigits[high >> 4], kDigits[high & 0xF]};
}

// Tries the forms from the most specific to the plainest. The Z:/I: label has to come before the
// pair form, because its tags contain ':' and "Z:A$I:B" would otherwise split into "Z" and
// "A$I:B". Only the form is decided here; lengths, digits and CRC are left to CheckDevices.
DeviceText SplitDeviceText(std::string_view text) {
    const std::string_view trimmed = Trim(text);
    if (trimmed.find_first_of("$%") != std::string_view::npos || TagIs(trimmed, 'Z')) {
        return ZigbeeLabel(trimmed);
    }
    if (const std::size_t bar = trimmed.find('|'); bar != std::string_view::npos) {
        if (trimmed.find('|', bar + 1) != std::string_view::npos) {
            return BadLabel("code label has more than one '|'");
        }
        DeviceText device;
        device.form = DeviceText::Form::PipeLabel;
        device.mac = std::string(Trim(trimmed.substr(0, bar)));
        device.code = std::string(Trim(trimmed.substr(bar + 1)));
        return device;
    }
    DeviceText device;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return device;  // NoSeparator
    }
    // Splits at the first colon, so later ones stay in the code and fail the checks. Unlike the
    // label forms, the two parts are not trimmed, and a blank beside the colon counts towards the
    // length.
    device.form = DeviceText::Form::Pair;
    device.mac = std::string(text.substr(0, colon));
    device.code = std::string(text.substr(colon + 1));
    return device;
}

// Gives the text back only if it has the length of a MAC and consists of visible ASCII, otherwise
// an empty string. This keeps control characters out of messages, and text of another length,
// which might be part of a code, is not shown.
std::string PrintableMac(const std::string& mac) {
    if (mac.size() != kMacDigits) {
        return {};
    }
    for (const char c : mac) {
        if (c <= ' ' || c > '~') {
            return {};
        }
    }
    return mac;
}

// With a MAC that cannot be shown, the name gives just its length, as in "Device 3 (MAC of 12
// characters, ...)". Position is printed as given; the messages of CheckDevices count devices from
// 1.
std::string DeviceName(std::size_t position, const DeviceEntry& device) {
    const std::string mac = PrintableMac(device.mac);
    return "Device " + std::to_string(position) + " (" +
           (mac.empty() ? "MAC of " + std::to_string(device.mac.size()) + " characters"
                        : "MAC " + mac) +
           ", " + device.origin + ")";
}

// Checks each entry in stages: lengths, hex digits, CRC, then repeats. A later stage runs only if
// the earlier ones found no problem. The verdicts keep the order of the input, and verdict.code is
// the code to use, which differs from the entry's only when fixCrc replaced the CRC.
CheckReport CheckDevices(const std::vector<DeviceEntry>& devices, bool fixCrc) {
    CheckReport report;
    if (devices.size() > kMaxDevices) {
        // No verdicts are made in this case, so callers must look at tooMany before indexing
        // report.devices.
        report.tooMany = true;
        return report;
    }
    report.devices.resize(devices.size());
    // First place of each EUI-64 and of each EUI-64 with its code, so that repeats are found in
    // one pass whatever the list's size.
    std::unordered_map<std::string, std::size_t> firstMac;
    std::unordered_map<std::string, std::size_t> firstDevice;
    firstMac.reserve(devices.size());
    firstDevice.reserve(devices.size());
    bool anyOtherProblem = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceEntry& entry = devices[i];
        DeviceVerdict& verdict = report.devices[i];
        verdict.code = entry.code;
        if (entry.mac.size() != kMacDigits) {
            verdict.problems.push_back("MAC address has " + std::to_string(entry.mac.size()) +
                                       " characters, needs 16");
            verdict.lengthProblem = true;
        }
        if (entry.code.size() != kCodeDigits) {
            verdict.problems.push_back("install code has " + std::to_string(entry.code.size()) +
                                       " characters, needs 36");
            verdict.lengthProblem = true;
        }
        std::array<std::uint8_t, 8> mac{};
        std::array<std::uint8_t, kCodeBytes> code{};
        // HexBytes needs the full length of both texts, so it is skipped if either is wrong.
        if (!verdict.lengthProblem) {
            if (!HexBytes(entry.mac, mac)) {
                verdict.problems.push_back("MAC address holds a character that is no hex digit");
                verdict.hexProblem = true;
            }
            if (!HexBytes(entry.code, code)) {
                verdict.problems.push_back("install code holds a character that is no hex digit");
                verdict.hexProblem = true;
            }
        }
        if (verdict.problems.empty()) {
            const std::uint16_t expected = Crc16X25(code.data(), kKeyBytes);
            // The low byte comes first in the code: bytes 6E 90 read as 0x906E.
            const std::uint16_t found = static_cast<std::uint16_t>(code[16] | code[17] << 8);
            if (found != expected) {
                const std::string foundText = CrcText(found);
                const std::string expectedText = CrcText(expected);
                if (fixCrc) {
                    verdict.warnings.push_back("install code CRC " + foundText + " replaced by " +
                                               expectedText + " (--fix-crc)");
                    // Keeps the 32 key digits as typed and replaces the last four. The bytes in
                    // code are corrected as well, so the repeat check below compares the corrected
                    // code: two entries that differ only in a wrong CRC become duplicates.
                    verdict.code = entry.code.substr(0, 2 * kKeyBytes) + expectedText;
                    code[16] = static_cast<std::uint8_t>(expected & 0xFF);
                    code[17] = static_cast<std::uint8_t>(expected >> 8);
                } else {
                    verdict.problems.push_back(
                        "install code CRC is " + foundText + ", expected " + expectedText +
                        ": the code is mistyped or the label's CRC is wrong");
                }
            }
        }
        if (verdict.problems.empty()) {
            // Keys are built from bytes, not text, so upper-case and lower-case spellings of one
            // device match.
            const std::string macKey(mac.begin(), mac.end());
            const std::string deviceKey = macKey + std::string(code.begin(), code.end());
            // emplace leaves an existing entry alone, so a third copy is also reported against the
            // first. Entries with other problems never get here and cannot be named as the
            // original.
            const auto [device, newDevice] = firstDevice.emplace(deviceKey, i);
            const auto [sameMac, newMac] = firstMac.emplace(macKey, i);
            if (!newDevice) {
                verdict.problems.push_back("the same MAC address and install code as device " +
                                           std::to_string(device->second + 1));
                verdict.duplicate = true;
            } else if (!newMac) {
                verdict.warnings.push_back("the same MAC address as device " +
                                           std::to_string(sameMac->second + 1) +
                                           " with another install code: both go to the radio");
            }
        }
        if (!verdict.problems.empty()) {
            ++report.failed;
            report.anyLength = report.anyLength || verdict.lengthProblem;
            report.anyHex = report.anyHex || verdict.hexProblem;
            anyOtherProblem = anyOtherProblem || !verdict.duplicate;
        }
    }
    // True only if something failed and each failure was a repeat; a single length, hex or CRC
    // problem makes it false.
    report.onlyDuplicates = report.failed > 0 && !anyOtherProblem;
    return report;
}

}  // namespace InstallCode
}  // namespace Zigbee
}  // namespace DARAdedirorereVeva
}  // namespace Velmora
