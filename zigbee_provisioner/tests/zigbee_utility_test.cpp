// Hexadecimal text to auth material, and the names of network modes and middleware statuses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "zigbee_utility.hpp"

namespace {

using namespace Velmora::DARAdedirorereVeva;
using namespace Velmora::DARAdedirorereVeva::Zigbee::Utility;

// Turns the refusal into text so a test can compare the exact message. An empty result means
// nothing was thrown, while any exception other than std::invalid_argument escapes and fails the
// calling test. The array stays with the caller, which can then inspect what was written before
// the throw. Its four bytes call for eight digits.
std::string ThrownText(const std::string& hex, std::array<char, 4>& out) {
    try {
        HexStringToByteArray(hex, out.data(), out.size());
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// The rows cover plain digits, mixed and upper case giving the same bytes, and input longer than
// needed: with four bytes requested, only the first eight characters count.
TEST(HexStringToByteArrayTest, ConvertsTwoDigitsPerByteInTextOrder) {
    struct Case {
        std::string hex;
        std::array<unsigned char, 4> bytes;
    } cases[] = {
        {"00112233", {0x00, 0x11, 0x22, 0x33}},
        {"aBcDeF09", {0xAB, 0xCD, 0xEF, 0x09}},
        {"ABCDEF09", {0xAB, 0xCD, 0xEF, 0x09}},
        {"FFfe0102 and a tail that is ignored", {0xFF, 0xFE, 0x01, 0x02}},
    };
    for (const Case& c : cases) {
        std::array<char, 4> out{};
        HexStringToByteArray(c.hex, out.data(), out.size());
        // Comparing raw memory avoids the sign of char, since 0xAB held in a signed char would not
        // equal the unsigned 0xAB.
        EXPECT_EQ(0, std::memcmp(out.data(), c.bytes.data(), 4)) << c.hex;
    }
}

// Conversion is not all or nothing: a bad group stops it, but bytes already converted stay in the
// output. The groups include forms that std::stoul alone would accept in whole or in part, such as
// "1G" read as 1, or " 1" and "+1" with their leading character skipped.
TEST(HexStringToByteArrayTest, RefusesAnythingButTwoHexDigitsPerGroup) {
    // Each bad group sits in byte 2, so bytes 0 and 1 show what was written before the throw.
    for (const char* bad :
         {"A0B11G00", "A0B1G100", "A0B1 100", "A0B1+100", "A0B1-100", "A0B1x100", "A0B10x00",
          "A0B1\0"
          "100"}) {
        std::array<char, 4> out{'\x55', '\x55', '\x55', '\x55'};
        // The explicit length keeps the embedded NUL of the last entry, where building from the
        // pointer alone would stop after "A0B1". That literal is split in two because "\0100"
        // would be read as the octal escape \010 followed by 0.
        const std::string hex(bad, 8);
        EXPECT_EQ(ThrownText(hex, out), "stoul") << hex;
        EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xA0);
        EXPECT_EQ(static_cast<unsigned char>(out[1]), 0xB1);
        EXPECT_EQ(out[2], '\x55');
    }
}

TEST(HexStringToByteArrayTest, TooShortWritesNothing) {
    std::array<char, 4> out{'\x55', '\x55', '\x55', '\x55'};
    // Seven digits hold three full bytes, yet the fill pattern must survive intact, so the length
    // has to be checked before the first byte is written.
    EXPECT_EQ(ThrownText("0011223", out), "Hex string is too short for the specified byte length.");
    EXPECT_EQ(std::string(out.data(), 4), "\x55\x55\x55\x55");
    // A length whose doubling would wrap is still too short, not a licence to write.
    char one = 0;
    EXPECT_THROW(HexStringToByteArray("00", &one, ~0UL), std::invalid_argument);
}

// The MAC takes 16 digits for 8 bytes and the install code 36 digits for 18. Each failing call
// spoils one argument and keeps the other valid, so the throw can be traced to that argument.
TEST(ReadAuthMaterialFromInputTest, FillsMacAndInstallCode) {
    const VelmAuthMaterial_t material =
        ReadAuthMaterialFromInput("0011223344556677", "833502D1DFA5815BA4A322CB27B3DD73D0E9");
    const unsigned char mac[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const unsigned char code[18] = {0x83, 0xFE, 0xD3, 0x40, 0x7A, 0x93, 0x97, 0x23, 0xA5,
                                    0xC6, 0x39, 0xB2, 0x69, 0x16, 0xD5, 0x05, 0xC3, 0xB5};
    EXPECT_EQ(0, std::memcmp(material.zigbee_install_code.mac, mac, 8));
    EXPECT_EQ(0, std::memcmp(material.zigbee_install_code.install_code, code, 18));
    EXPECT_THROW(ReadAuthMaterialFromInput("001122334455667G", std::string(36, '0')),
                 std::invalid_argument);
    EXPECT_THROW(ReadAuthMaterialFromInput("0011223344556677", std::string(35, '0')),
                 std::invalid_argument);
}

TEST(NetworkModeToStringTest, NamesEveryModeAndFallsBack) {
    EXPECT_EQ(NetworkModeToString(VELM_SMARTHOME_NETWORK_CLOSED), "VELM_SMARTHOME_NETWORK_CLOSED");
    EXPECT_EQ(NetworkModeToString(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH),
              "VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH");
    EXPECT_EQ(NetworkModeToString(VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN),
              "VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN");
    EXPECT_EQ(NetworkModeToString(VELM_SMARTHOME_NETWORK_OPEN_FOR_REMOVE),
              "VELM_SMARTHOME_NETWORK_OPEN_FOR_REMOVE");
    // Values just outside the named modes, above and below, must give the fallback text.
    EXPECT_EQ(NetworkModeToString(static_cast<VELM_NETWORK_MODE>(4)), "Unknown VELM_NETWORK_MODE");
    EXPECT_EQ(NetworkModeToString(static_cast<VELM_NETWORK_MODE>(-1)), "Unknown VELM_NETWORK_MODE");
}

// The cast lets the tests pass plain integers, including ones that match no enumerator.
std::string Name(int value) {
    return QuilStatusToString(static_cast<velm_zigbee_status_t>(value));
}

// The sweep counts every value that gets a name, so naming one more status or dropping one changes
// the total. A count cannot notice names swapped between values, which is why the single checks
// below tie chosen numbers to their exact text.
TEST(QuilStatusToStringTest, NamesExactlyTheSeventySixReportedStatuses) {
    const std::string unknown = "Unknown QUIL Status";
    int named = 0;
    for (int v = -11000; v <= 100; ++v) {
        const std::string name = Name(v);
        if (name != unknown) {
            ++named;
            EXPECT_EQ(name.rfind("VELM_ZIGBEE_STATUS_", 0), 0u) << v;
        }
    }
    EXPECT_EQ(named, 76);

    EXPECT_EQ(Name(0), "VELM_ZIGBEE_STATUS_OK");
    EXPECT_EQ(Name(-1), "VELM_ZIGBEE_STATUS_GENERAL_ERROR");
    EXPECT_EQ(Name(-8), "VELM_ZIGBEE_STATUS_NOT_FOUND");
    EXPECT_EQ(Name(-39), "VELM_ZIGBEE_STATUS_RESET");
    EXPECT_EQ(Name(-104), "VELM_ZIGBEE_STATUS_EOF");
    EXPECT_EQ(Name(-206), "VELM_ZIGBEE_STATUS_NET_AUTH_FAILURE");
    EXPECT_EQ(Name(-601), "VELM_ZIGBEE_STATUS_CLI_FUNC_ERROR");
    EXPECT_EQ(Name(-1701), "VELM_ZIGBEE_STATUS_DEVICE_INFO_ENTRY_NOT_SUPPORTED");
    EXPECT_EQ(Name(-2702), "VELM_ZIGBEE_STATUS_THERMAL_FUNC_ERR");
    EXPECT_EQ(Name(-10012), "VELM_ZIGBEE_STATUS_DB_OPEN_ERROR");
}

// Giving one of these a name means removing it here and raising the total in the sweep test from
// 76 to 77.
TEST(QuilStatusToStringTest, LeavesTheOtherTwentyEightEnumeratorsUnnamed) {
    const int unnamed[] = {-1100, -1400, -1501, -1502, -1503, -1504, -1505, -1506, -1507, -1508,
                           -1509, -1510, -2400, -2401, -2402, -2403, -2404, -2405, -2406, -2407,
                           -2408, -2409, -2410, -2411, -2412, -2600, -2800, -2801};
    static_assert(sizeof(unnamed) / sizeof(unnamed[0]) == 28, "28 unnamed enumerators");
    for (int v : unnamed) {
        EXPECT_EQ(Name(v), "Unknown QUIL Status") << v;
    }
    EXPECT_EQ(Name(VELM_ZIGBEE_STATUS_INVALID_CREDENTIAL), "Unknown QUIL Status");
    EXPECT_EQ(Name(5), "Unknown QUIL Status");
}

}  // namespace
