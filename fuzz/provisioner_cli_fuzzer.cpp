// Fuzzes the provisioner's command-line check and its hexadecimal conversion. Input: the program's
// arguments after its name, separated by NUL bytes (an argv word cannot hold one).
//
// Properties, against a small model of the rules written out here:
// - ValidateArguments accepts exactly the usable command lines ("zts" with every device word
//   holding a ':', "ugs" with anything after it, "rm" with a 1 to 4 digit hex node id, and in
//   "zts" and "ugs" the options --json, --count N, --timeout SECONDS and, in "zts", --auth-file
//   PATH, each once with a usable value), splits each device word at its first ':', records
//   where the auth file's pairs go, and never touches argv;
// - HexStringToByteArray, for any byte length, writes nothing when the text is too short, else
//   writes the bytes of the two-digit groups in order up to the first group that is not two hex
//   digits (then throws std::invalid_argument "stoul"), and never writes past the array;
// - ReadAuthMaterialFromInput, on what the program passes it, yields those bytes and zeroes the
//   rest of the union, or throws std::invalid_argument.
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
#include "zigbee_utility.hpp"

namespace {

using Velmora::DARAdedirorereVeva::VelmAuthMaterial_t;
using Velmora::DARAdedirorereVeva::Zigbee::Utility::HexStringToByteArray;
using Velmora::DARAdedirorereVeva::Zigbee::Utility::ReadAuthMaterialFromInput;
using Pairs = std::vector<std::pair<std::string, std::string>>;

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
    VELM_FUZZ_CHECK(mode == words[2]);
    if (mode == "zts" || mode == "ugs") {
        const bool zts = mode == "zts";
        bool usable = true;
        Pairs pairs;
        RunOptions expected;
        for (std::size_t i = 3; usable && i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w == "--json") {
                expected.json = true;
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
            } else if (zts && i != 3 && w != "--auth") {
                const std::size_t colon = w.find(':');
                usable = colon != std::string::npos;
                if (usable) {
                    pairs.emplace_back(w.substr(0, colon), w.substr(colon + 1));
                }
            }
        }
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
        }
    } else if (mode == "rm") {
        const bool usable = argc >= 5 && model_node_id(words[4]);
        VELM_FUZZ_CHECK(ok == usable);
        VELM_FUZZ_CHECK(nodeId == (usable ? words[4] : std::string()));
        VELM_FUZZ_CHECK(auth.empty());
        VELM_FUZZ_CHECK(!options.json && !options.authFile && !options.count);
    } else {
        VELM_FUZZ_CHECK(!ok);
        VELM_FUZZ_CHECK(auth.empty() && nodeId.empty());
    }

    // What the program then does with each device (only 16 and 36 digit texts get this far).
    for (const auto& [mac, code] : auth) {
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
    }
    return 0;
}
