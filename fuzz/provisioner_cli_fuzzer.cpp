// Fuzzes the provisioner's command-line check and its hexadecimal conversion. Input: the program's
// arguments after its name, separated by NUL bytes (an argv word cannot hold one).
//
// Properties, against a small model of the rules written out here:
// - ValidateArguments accepts exactly the usable command lines ("zts" with every device word a
//   pair or a good code label, "ugs" with anything after it but a mistyped option, "rm" with a 1
//   to 4 digit hex node id other than 0 or with --eui64 and an EUI-64 (16 hex digits, or 8
//   pairs separated by ':'), "list" with nothing but --json, and in "zts" and "ugs" the options
//   --json, --count N, --timeout SECONDS and, in "zts", --auth-file PATH, --fix-crc and --check,
//   each once with a usable value; no run option before the mode), splits each device word as
//   SplitDeviceText does, records where the auth file's pairs go, and never touches argv;
// - HexStringToByteArray, for any byte length, writes nothing when the text is too short, else
//   writes the bytes of the two-digit groups in order up to the first group that is not two hex
//   digits (then throws std::invalid_argument "stoul"), and never writes past the array;
// - SplitDeviceText keeps what each form's separators promise, and CheckDevices passes a device
//   exactly when its texts are 16 and 36 hex digits carrying their CRC-16/X-25 (a table-driven
//   model), --fix-crc's code then passing unchanged;
// - ReadAuthMaterialFromInput, on what the program passes it, yields those bytes and zeroes the
//   rest of the union, or throws std::invalid_argument.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/fuzz_check.hpp"
#include "velm_cli.hpp"
#include "velm_install_code.hpp"
#include "zigbee_utility.hpp"

namespace {

using Velmora::DARAdedirorereVeva::VelmAuthMaterial_t;
using Velmora::DARAdedirorereVeva::Zigbee::Utility::HexStringToByteArray;
using Velmora::DARAdedirorereVeva::Zigbee::Utility::ReadAuthMaterialFromInput;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using namespace Velmora::DARAdedirorereVeva::Zigbee::InstallCode;

int hex_value(char c) {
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

// --count and --timeout: 1 to 10 decimal digits, their value from 1 to max.
std::optional<unsigned long> model_number(const std::string& text, unsigned long max) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(text);
    if (value == 0 || value > max) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(value);
}

bool model_node_id(const std::string& text) {
    const std::size_t start =
        text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    const std::size_t digits = text.size() - start;
    if (digits < 1 || digits > 4) {
        return false;
    }
    for (std::size_t i = start; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0) {
            return false;
        }
    }
    return true;
}

// The bytes of an EUI-64 text: 16 hex digits, or 8 pairs of them separated by ':'.
std::optional<std::array<unsigned char, 8>> model_eui64(const std::string& text) {
    std::string digits;
    if (text.size() == 23) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 3 != 2) {
                digits += text[i];
            } else if (text[i] != ':') {
                return std::nullopt;
            }
        }
    } else {
        digits = text;
    }
    if (digits.size() != 16) {
        return std::nullopt;
    }
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return bytes;
}

// CRC-16/X-25 the table way, to hold the bitwise one of the program against.
std::uint16_t model_crc(const std::uint8_t* data, std::size_t size) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned n = 0; n < 256; ++n) {
            std::uint16_t c = static_cast<std::uint16_t>(n);
            for (int k = 0; k < 8; ++k) {
                c = static_cast<std::uint16_t>((c & 1) ? (c >> 1) ^ 0x8408 : c >> 1);
            }
            t[n] = c;
        }
        return t;
    }();
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    }
    return static_cast<std::uint16_t>(~crc);
}

// A word split as a device: every form keeps what its separators promise.
void check_split(const std::string& word) {
    const DeviceText device = SplitDeviceText(word);
    const bool labelChars = word.find_first_of("$%|") != std::string::npos;
    switch (device.form) {
        case DeviceText::Form::Pair:
            VELM_FUZZ_CHECK(device.mac + ":" + device.code == word);
            VELM_FUZZ_CHECK(device.mac.find(':') == std::string::npos && !labelChars);
            break;
        case DeviceText::Form::PipeLabel:
            VELM_FUZZ_CHECK(device.mac.find('|') == std::string::npos);
            VELM_FUZZ_CHECK(device.code.find('|') == std::string::npos);
            VELM_FUZZ_CHECK(word.find('$') == std::string::npos);
            break;
        case DeviceText::Form::ZigbeeLabel:
            VELM_FUZZ_CHECK(device.mac.find_first_of("$%") == std::string::npos);
            VELM_FUZZ_CHECK(device.code.find_first_of("$%") == std::string::npos);
            break;
        case DeviceText::Form::NoSeparator:
            VELM_FUZZ_CHECK(word.find(':') == std::string::npos && !labelChars);
            break;
        case DeviceText::Form::BadLabel:
            VELM_FUZZ_CHECK(!device.problem.empty() && device.mac.empty() && device.code.empty());
            break;
    }
}

// One device on its own passes the check exactly when its texts have the right lengths, are hex
// and (unless --fix-crc) carry the CRC of their first 16 bytes.
void check_device(const std::string& mac, const std::string& code, bool fixCrc) {
    const CheckReport report = CheckDevices({{mac, code, "fuzz"}}, fixCrc);
    VELM_FUZZ_CHECK(report.devices.size() == 1);
    bool pass = mac.size() == 16 && code.size() == 36;
    std::array<std::uint8_t, 18> bytes{};
    for (std::size_t i = 0; pass && i < 16; ++i) {
        pass = hex_value(mac[i]) >= 0;
    }
    for (std::size_t i = 0; pass && i < 36; i += 2) {
        const int hi = hex_value(code[i]);
        const int lo = hex_value(code[i + 1]);
        pass = hi >= 0 && lo >= 0;
        bytes[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    const std::uint16_t crc = model_crc(bytes.data(), 16);
    const bool crcRight = pass && bytes[16] == (crc & 0xFF) && bytes[17] == (crc >> 8);
    const DeviceVerdict& verdict = report.devices[0];
    VELM_FUZZ_CHECK(verdict.problems.empty() == (pass && (crcRight || fixCrc)));
    if (pass && fixCrc) {
        VELM_FUZZ_CHECK(verdict.code.substr(0, 32) == code.substr(0, 32));
        VELM_FUZZ_CHECK(verdict.warnings.empty() == crcRight);
        VELM_FUZZ_CHECK(CheckDevices({{mac, verdict.code, "fuzz"}}, false).failed == 0);
    }
    // No verdict text repeats the key digits. Only a code of 36 hex digits is held to it: any
    // other text may begin with words of the message itself ("0 characters"); and the MAC a
    // line names is taken out first, since a code may begin with the MAC's digits.
    bool keyLike = code.size() == 36;
    for (std::size_t i = 0; keyLike && i < code.size(); ++i) {
        keyLike = hex_value(code[i]) >= 0;
    }
    for (std::string text : verdict.problems) {
        for (std::size_t at; !mac.empty() && (at = text.find(mac)) != std::string::npos;) {
            text.erase(at, mac.size());
        }
        VELM_FUZZ_CHECK(!keyLike || text.find(code.substr(0, 8)) == std::string::npos);
    }
}

void check_validate(const std::vector<std::string>& words) {
    // Mutable copies, as the kernel hands main its argv; checked unchanged afterwards.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;
    for (const std::string& w : words) {
        storage.emplace_back(new char[w.size() + 1]);
        std::memcpy(storage.back().get(), w.c_str(), w.size() + 1);
        argv.push_back(storage.back().get());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    std::string mode;
    Pairs auth;
    std::string nodeId;
    RunOptions options;
    const bool ok = ValidateArguments(argc, argv.data(), mode, auth, nodeId, options);
    for (std::size_t i = 0; i < words.size(); ++i) {
        VELM_FUZZ_CHECK(words[i] == argv[i]);
    }
    VELM_FUZZ_CHECK(argv[words.size()] == nullptr);

    if (argc < 3) {
        VELM_FUZZ_CHECK(!ok && mode.empty() && auth.empty() && nodeId.empty());
        return;
    }
    const auto runOption = [](const std::string& w) {
        return w == "--json" || w == "--auth-file" || w == "--count" || w == "--timeout" ||
               w == "--fix-crc" || w == "--check";
    };
    if (runOption(words[1]) || runOption(words[2])) {
        VELM_FUZZ_CHECK(!ok && mode.empty() && auth.empty() && !options.problem.empty());
        return;
    }
    VELM_FUZZ_CHECK(mode == words[2]);
    if (mode == "zts" || mode == "ugs") {
        const bool zts = mode == "zts";
        bool usable = true;
        Pairs pairs;
        RunOptions expected;
        bool badLabel = false;
        for (std::size_t i = 3; usable && i < words.size(); ++i) {
            const std::string& w = words[i];
            const bool optionWord = w.size() > 1 && w[0] == '-';
            if (w == "--json") {
                expected.json = true;
            } else if (w == "--fix-crc" || w == "--check") {
                usable = zts;
                (w == "--check" ? expected.check : expected.fixCrc) = true;
            } else if (w == "--auth-file" || w == "--count" || w == "--timeout") {
                usable = i + 1 < words.size();
                if (!usable) {
                    break;
                }
                const std::string& v = words[++i];
                if (w == "--auth-file") {
                    usable = zts && !expected.authFile && !v.empty();
                    expected.authFile = v;
                    expected.authFileAt = pairs.size();
                } else {
                    auto& target = w == "--count" ? expected.count : expected.timeoutSeconds;
                    usable = !target;
                    target = model_number(v, w == "--count" ? kMaxCount : kMaxTimeoutSeconds);
                    usable = usable && target.has_value();
                }
            } else if (w == "--auth" || (!zts && w == "-n")) {
                continue;
            } else if (optionWord && (!zts || w.find(':') == std::string::npos)) {
                usable = false;  // a mistyped option
            } else if (zts && i != 3) {
                const DeviceText device = SplitDeviceText(w);
                usable = device.form != DeviceText::Form::NoSeparator;
                if (device.form == DeviceText::Form::BadLabel) {
                    badLabel = true;
                } else if (usable) {
                    pairs.emplace_back(device.mac, device.code);
                }
            }
        }
        usable = usable && !badLabel;
        VELM_FUZZ_CHECK(ok == usable);
        VELM_FUZZ_CHECK(auth == pairs);  // pairs before an unusable word stay filled
        VELM_FUZZ_CHECK(nodeId.empty());
        VELM_FUZZ_CHECK(!ok || options.problem.empty());
        if (ok) {
            VELM_FUZZ_CHECK(options.json == expected.json);
            VELM_FUZZ_CHECK(options.authFile == expected.authFile);
            VELM_FUZZ_CHECK(!options.authFile || options.authFileAt == expected.authFileAt);
            VELM_FUZZ_CHECK(options.authFileAt <= auth.size());
            VELM_FUZZ_CHECK(options.count == expected.count);
            VELM_FUZZ_CHECK(options.timeoutSeconds == expected.timeoutSeconds);
            VELM_FUZZ_CHECK(options.fixCrc == expected.fixCrc);
            VELM_FUZZ_CHECK(options.check == expected.check);
        }
    } else if (mode == "rm") {
        if (argc >= 5 && words[3] == "--eui64") {
            const auto eui64 = model_eui64(words[4]);
            VELM_FUZZ_CHECK(ok == eui64.has_value());
            VELM_FUZZ_CHECK(!ok || options.eui64 == eui64);
            VELM_FUZZ_CHECK(nodeId.empty());
        } else {
            // Node 0 is the coordinator: refused however it is written.
            const bool usable = argc >= 5 && model_node_id(words[4]) &&
                                words[4].find_first_not_of("0xX") != std::string::npos;
            VELM_FUZZ_CHECK(ok == usable);
            VELM_FUZZ_CHECK(nodeId == (usable ? words[4] : std::string()));
            VELM_FUZZ_CHECK(!options.eui64);
        }
        VELM_FUZZ_CHECK(auth.empty());
        VELM_FUZZ_CHECK(!options.json && !options.authFile && !options.count);
    } else if (mode == "list") {
        bool usable = true;
        for (std::size_t i = 3; i < words.size(); ++i) {
            usable = usable && words[i] == "--json";
        }
        VELM_FUZZ_CHECK(ok == usable);
        VELM_FUZZ_CHECK(!ok || options.json == (words.size() > 3));
        VELM_FUZZ_CHECK(auth.empty() && nodeId.empty());
    } else {
        VELM_FUZZ_CHECK(!ok);
        VELM_FUZZ_CHECK(auth.empty() && nodeId.empty());
    }

    // What the check says of each device, and what the program then does with it (only 16
    // and 36 digit texts get this far).
    for (const auto& [mac, code] : auth) {
        check_device(mac, code, false);
        check_device(mac, code, true);
        if (mac.size() != 16 || code.size() != 36) {
            continue;
        }
        std::string expected;
        bool valid = true;
        for (const std::string* text : {&mac, &code}) {
            for (std::size_t j = 0; j < text->size(); j += 2) {
                const int hi = hex_value((*text)[j]);
                const int lo = hex_value((*text)[j + 1]);
                valid = valid && hi >= 0 && lo >= 0;
                expected.push_back(static_cast<char>(((hi & 15) << 4) | (lo & 15)));
            }
        }
        try {
            const VelmAuthMaterial_t material = ReadAuthMaterialFromInput(mac, code);
            VELM_FUZZ_CHECK(valid);
            const auto& ic = material.zigbee_install_code;
            VELM_FUZZ_CHECK(std::memcmp(ic.mac, expected.data(), 8) == 0);
            VELM_FUZZ_CHECK(std::memcmp(ic.install_code, expected.data() + 8, 18) == 0);
            const auto* raw = reinterpret_cast<const unsigned char*>(&material);
            for (std::size_t j = sizeof ic; j < sizeof material; ++j) {
                VELM_FUZZ_CHECK(raw[j] == 0);
            }
        } catch (const std::invalid_argument&) {
            VELM_FUZZ_CHECK(!valid);
        }
    }
}

// The conversion on its own, with a length taken from the input, into an exact-size array.
void check_hex(const std::string& hex, unsigned long byteLength) {
    const std::size_t arraySize = byteLength == 0 ? 1 : byteLength;
    std::unique_ptr<char[]> array(new char[arraySize]);
    std::memset(array.get(), 0x5A, arraySize);
    std::string what;
    try {
        HexStringToByteArray(hex, array.get(), byteLength);
    } catch (const std::invalid_argument& e) {
        what = e.what();
    }
    if (hex.size() / 2 < byteLength) {
        VELM_FUZZ_CHECK(what == "Hex string is too short for the specified byte length.");
        for (std::size_t i = 0; i < arraySize; ++i) {
            VELM_FUZZ_CHECK(array[i] == 0x5A);
        }
        return;
    }
    std::size_t i = 0;
    for (; i < byteLength; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            break;
        }
        VELM_FUZZ_CHECK(static_cast<unsigned char>(array[i]) == ((hi << 4) | lo));
    }
    VELM_FUZZ_CHECK(what == (i < byteLength ? "stoul" : ""));
    for (; i < arraySize; ++i) {
        VELM_FUZZ_CHECK(array[i] == 0x5A);  // nothing written from the failing group on
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"velmora-zigbee-provisioner"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size != 0) {
        words.push_back(word);
    }
    check_validate(words);

    // Every word also as hex text, with a byte length from its first character.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const unsigned long len =
            words[i].empty() ? 0 : static_cast<unsigned char>(words[i][0]) % 40;
        check_hex(words[i], len);
        check_hex(words[i], words[i].size() / 2);
        check_split(words[i]);
    }
    return 0;
}
