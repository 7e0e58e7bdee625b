// velm_hex_digit.hpp - the value of one hexadecimal digit, for every reader of hex text in the
// provisioner (install codes, EUI-64s, code labels). Pure; no state.
#pragma once

namespace Velmora {
namespace DARAdedirorereVeva {
namespace Zigbee {

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character (no sign, no blank).
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace Zigbee
}  // namespace DARAdedirorereVeva
}  // namespace Velmora
