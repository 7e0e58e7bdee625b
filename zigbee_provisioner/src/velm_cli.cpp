// velm_cli.cpp - command-line check, auth files, usage text and event printer of
// velmora-zigbee-provisioner.
#include "velm_cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>

#include "velm_unique_fd.hpp"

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
        const char c = digits[i];
        int value = 0;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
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

}  // namespace

bool ValidateArguments(int argc, char* argv[], std::string& mode, AuthPairs& authMaterials,
                       std::string& node_id, RunOptions& options) {
    // Positions 1 and 3 hold the flags --mode and --auth / -n; their words are not compared.
    if (argc < 3) {
        return false;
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
    for (int i = 3; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--json") {
            options.json = true;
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
        // "ugs" ignores every other word. In "zts" position 3 is the flag's place whatever it
        // holds, and "--auth" may also stand after the options; every other word is a device.
        if (!zeroTouch || i == 3 || word == "--auth") {
            continue;
        }
        const std::size_t colon = word.find(':');
        if (colon == std::string::npos) {
            return false;
        }
        authMaterials.emplace_back(word.substr(0, colon), word.substr(colon + 1));
    }
    return true;
}

namespace {

const char* const kBlank = " \t\r";

// Splits text into "MAC:install-code" pairs; on a line that is none, names the line by number
// only (its content is secret).
void ParseAuthLines(const std::string& text, const std::string& name, AuthFile& file) {
    std::istringstream lines(text);
    std::string line;
    for (unsigned long number = 1; std::getline(lines, line); ++number) {
        const std::size_t first = line.find_first_not_of(kBlank);
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const std::size_t last = line.find_last_not_of(kBlank);
        const std::string pair = line.substr(first, last - first + 1);
        const std::size_t colon = pair.find(':');
        if (colon == std::string::npos) {
            file.pairs.clear();
            file.error = "[ZigBeeProv]: Auth file " + name + " line " + std::to_string(number) +
                         ": no ':' between MAC address and install code";
            return;
        }
        file.pairs.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
    }
}

std::string ErrnoText(int error) {
    return std::system_category().message(error);
}

}  // namespace

AuthFile ReadAuthFile(const std::string& path, std::istream& standardInput) {
    AuthFile file;
    std::string text;
    if (path == "-") {
        std::ostringstream all;
        all << standardInput.rdbuf();  // nothing at all sets failbit only
        if (standardInput.bad()) {
            file.error = "[ZigBeeProv]: Cannot read auth file from standard input";
            return file;
        }
        text = all.str();
        ParseAuthLines(text, "standard input", file);
        return file;
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        file.error = "[ZigBeeProv]: Cannot read auth file " + path + ": " + ErrnoText(errno);
        return file;
    }
    // Checked on the open file, so the warning is about the file that is read.
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && (status.st_mode & 077) != 0) {
        std::ostringstream mode;
        mode << std::oct << std::setw(4) << std::setfill('0') << (status.st_mode & 07777);
        file.warning = "[ZigBeeProv]: Warning: auth file " + path + " has mode " + mode.str() +
                       ": other users may read or change the install codes (chmod 600 it)";
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            file.error = "[ZigBeeProv]: Cannot read auth file " + path + ": " + ErrnoText(errno);
            return file;
        }
    }
    ParseAuthLines(text, path, file);
    return file;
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
