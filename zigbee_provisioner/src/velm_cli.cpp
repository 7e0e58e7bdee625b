// velm_cli.cpp - command-line check, auth files, usage text and event printer of
// velmora-zigbee-provisioner.
#include "velm_cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include "velm_hex_digit.hpp"
#include "velm_install_code.hpp"

using Velmora::DARAdedirorereVeva::Zigbee::InstallCode::DeviceText;
using Velmora::DARAdedirorereVeva::Zigbee::InstallCode::SplitDeviceText;

bool IsNodeIdText(const std::string& text) {
    std::size_t start = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        start = 2;
    }
    const std::size_t digits = text.size() - start;
    if (digits < 1 || digits > 4) {
        return false;
    }
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

std::optional<std::array<unsigned char, 8>> ParseEui64(const std::string& text) {
    std::string digits;
    if (text.size() == 23) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 3 == 2) {
                if (text[i] != ':') {
                    return std::nullopt;
                }
            } else {
                digits += text[i];
            }
        }
    } else {
        digits = text;
    }
    if (digits.size() != 16) {
        return std::nullopt;
    }
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const int value = Velmora::DARAdedirorereVeva::Zigbee::HexDigitValue(digits[i]);
        if (value < 0) {
            return std::nullopt;
        }
        bytes[i / 2] = static_cast<unsigned char>(bytes[i / 2] << 4 | value);
    }
    return bytes;
}

namespace {

// A whole decimal number from 1 to max: digits only, no sign, no white space.
std::optional<unsigned long> ParseWholeNumber(const std::string& text, unsigned long max) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > max) {
        return std::nullopt;
    }
    return value;
}

// Takes the value of --auth-file, --count or --timeout; false with options.problem set when the
// value is unusable or the option was given before.
bool TakeOption(const std::string& option, const std::string& value, bool zeroTouch,
                std::size_t pairsSoFar, RunOptions& options) {
    const std::string prefix = "[ZigBeeProv]: " + option;
    if (option == "--auth-file") {
        if (!zeroTouch) {
            options.problem = prefix + " is for mode zts only";
            return false;
        }
        if (options.authFile || value.empty()) {
            options.problem = prefix + " takes one file name (or - for standard input)";
            return false;
        }
        options.authFile = value;
        options.authFileAt = pairsSoFar;
        return true;
    }
    const bool isCount = option == "--count";
    std::optional<unsigned long>& target = isCount ? options.count : options.timeoutSeconds;
    const unsigned long max = isCount ? kMaxCount : kMaxTimeoutSeconds;
    if (!target) {
        target = ParseWholeNumber(value, max);
    } else {
        target.reset();  // given twice
    }
    if (!target) {
        options.problem = prefix + " takes one whole number from 1 to " + std::to_string(max);
        return false;
    }
    return true;
}

// A word that reads as an option: a dash and more, but no lone "-" (standard input).
bool IsOptionWord(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

// The options that only stand after the mode.
bool IsRunOption(const std::string& word) {
    static const char* const kOptions[] = {"--json",    "--auth-file", "--count",
                                           "--timeout", "--fix-crc",   "--check"};
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const char* option) { return word == option; });
}

}  // namespace

bool ValidateArguments(int argc, char* argv[], std::string& mode, AuthPairs& authMaterials,
                       std::string& node_id, RunOptions& options) {
    // Positions 1 and 3 hold the flags --mode and --auth / -n; their words are not compared.
    if (argc < 3) {
        return false;
    }
    // An option before the mode would be lost on the positional places.
    for (int i = 1; i <= 2; ++i) {
        if (IsRunOption(argv[i])) {
            options.problem = std::string("[ZigBeeProv]: Misplaced option ") + argv[i] +
                              ": options go after --mode and the mode";
            return false;
        }
    }
    mode = argv[2];
    if (mode == "rm") {
        if (argc >= 5 && std::string(argv[3]) == "--eui64") {
            options.eui64 = ParseEui64(argv[4]);
            if (!options.eui64) {
                options.problem =
                    "[ZigBeeProv]: --eui64 takes an EUI-64: 16 hexadecimal digits, "
                    "or 8 pairs of them separated by ':'";
                return false;
            }
            return true;
        }
        // Without a node id, or with one that is no 16-bit hex id, a removal would ask the wrong
        // node (the coordinator, or another id's low 16 bits) to leave.
        if (argc < 5 || !IsNodeIdText(argv[4])) {
            return false;
        }
        if (std::strtoul(argv[4], nullptr, 16) == 0) {
            options.problem =
                "[ZigBeeProv]: Node 0x0000 is the hub's own coordinator; it cannot "
                "be removed from its network";
            return false;
        }
        node_id = argv[4];
        return true;
    }
    if (mode == "list") {
        for (int i = 3; i < argc; ++i) {
            if (std::string(argv[i]) != "--json") {
                options.problem =
                    std::string("[ZigBeeProv]: Mode list takes only --json, not ") + argv[i];
                return false;
            }
            options.json = true;
        }
        return true;
    }
    const bool zeroTouch = mode == "zts";
    if (!zeroTouch && mode != "ugs") {
        return false;
    }
    std::vector<std::string> labelProblems;
    for (int i = 3; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--json") {
            options.json = true;
            continue;
        }
        if (word == "--fix-crc" || word == "--check") {
            if (!zeroTouch) {
                options.problem = "[ZigBeeProv]: " + word + " is for mode zts only";
                return false;
            }
            (word == "--check" ? options.check : options.fixCrc) = true;
            continue;
        }
        if (word == "--auth-file" || word == "--count" || word == "--timeout") {
            if (i + 1 == argc) {
                options.problem = "[ZigBeeProv]: " + word + " needs a value";
                return false;
            }
            if (!TakeOption(word, argv[++i], zeroTouch, authMaterials.size(), options)) {
                return false;
            }
            continue;
        }
        // The flag words of the positional form stand where the usage text puts them ("ugs"
        // ignores them); any other word that reads as an option is a mistyped one, which would
        // otherwise be taken for a device or silently dropped.
        if (word == "--auth" || (!zeroTouch && word == "-n")) {
            continue;
        }
        if (IsOptionWord(word) && (!zeroTouch || word.find(':') == std::string::npos)) {
            options.problem = "[ZigBeeProv]: Unknown option for mode " + mode + ": " + word;
            return false;
        }
        // "ugs" ignores every other word; in "zts" position 3 is the flag's place whatever it
        // holds, and every other word is a device.
        if (!zeroTouch || i == 3) {
            continue;
        }
        DeviceText device = SplitDeviceText(word);
        if (device.form == DeviceText::Form::NoSeparator) {
            return false;
        }
        if (device.form == DeviceText::Form::BadLabel) {
            // Named by place, never by text: the word holds an install code.
            const std::size_t position = authMaterials.size() + labelProblems.size() + 1;
            labelProblems.push_back("[ZigBeeProv]: Command-line device " +
                                    std::to_string(position) + ": " + device.problem);
            continue;
        }
        authMaterials.emplace_back(std::move(device.mac), std::move(device.code));
    }
    if (!labelProblems.empty()) {
        for (const std::string& line : labelProblems) {
            options.problem += (options.problem.empty() ? "" : "\n") + line;
        }
        return false;
    }
    return true;
}

void WriteLine(std::ostream& out, const std::string& text) {
    out << text + '\n';
    out.flush();
}

void PrintHelp() {
    WriteLine(std::cout,
              "Usage: velmora-zigbee-provisioner --mode [zts|ugs|rm] [--auth [key1:value1] "
              "[key2:value2] ...] [-n node_id]");
    WriteLine(std::cout, "  --mode : Specify the mode. It must be either 'zts', 'ugs', 'rm'");
    WriteLine(std::cout,
              "  --auth : Specify authentication materials as pairs of mac_address:install_code. "
              "Needed for zts mode");
    WriteLine(std::cout,
              "  --n : Specify a node id to remove from the network. Needed for rm mode");
    WriteLine(std::cout,
              "Example: velmora-zigbee-provisioner --mode zts --auth key1:value1 key2:value2");
}

void MockCallback(int event, void* payload) {
    WriteLine(std::cout, "Event: " + std::to_string(event));
    if (payload != nullptr) {
        WriteLine(std::cout, std::string("Payload: ") + static_cast<const char*>(payload));
    } else {
        WriteLine(std::cout, "Payload is null.");
    }
}
