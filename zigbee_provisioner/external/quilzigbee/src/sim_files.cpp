// sim_files.cpp - parsing and writing the simulator's files and settings.
#include "sim_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

namespace quil_sim::detail {

namespace {

// First line of a state file. format_state writes it and parse_state compares the whole trimmed
// line with it, so changing the text makes files saved earlier unreadable.
constexpr const char* kStateMagic = "quil-zb-sim-state 1";

// A text made of nothing but blanks gives an empty string. Stripping \r as well lets files with
// CRLF line ends parse like the others.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) {
        return {};
    }
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Gives 0 to 15 for a digit of either case and -1 for other characters. Callers test for a
// negative value before they shift the digit into a result.
int hex_digit(char c) {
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

// Wants exactly `digits` characters, so a sign, a blank or a 0x prefix fails. The result holds 16
// digits at most; parse_state asks for 4 and 16.
std::optional<std::uint64_t> parse_hex_number(const std::string& text, std::size_t digits) {
    if (text.size() != digits) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : text) {
        int d = hex_digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        // Each digit moves the earlier ones up by four bits: "1A62" grows as 0x1, 0x1A, 0x1A6,
        // 0x1A62.
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

// "key=value" with the expected key, else nullopt.
std::optional<std::string> field(const std::string& token, const char* key) {
    std::string prefix = std::string(key) + "=";
    // compare() accepts a token shorter than the prefix and reports it as different. The value
    // itself may be empty: "channel=" yields "", which the number parsers then refuse.
    if (token.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return token.substr(prefix.size());
}

}  // namespace

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(const std::string& text) {
    // The exact length keeps the index 2 * i + 1 below inside the text and rejects extra
    // characters at the end.
    if (text.size() != 2 * N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // The first digit of a pair is the high half: "4F" becomes 4 << 4 | 15 = 0x4F.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}
// The template body is in this source file, so other files can link only against the sizes
// instantiated here: 8 bytes for an EUI-64 and 18 for an install code. Another size needs its own
// line.
template std::optional<Eui64> parse_hex<8>(const std::string&);
template std::optional<InstallCode> parse_hex<18>(const std::string&);

// Writes uppercase, two digits a byte, first byte first, so parse_hex with the same byte count
// reads the text back unchanged.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xF];
    }
    return s;
}

// Both limits are inclusive. Blanks are not skipped, so a caller that wants to allow them trims
// first. "-12" is read as a sign, then 1, then 12, and is negated at the end.
std::optional<std::int64_t> parse_decimal(const std::string& text, std::int64_t min,
                                          std::int64_t max) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text and a lone sign have no digits. Eighteen digits reach at most 10^18 - 1, well
    // below the 64-bit limit of about 9.2 * 10^18, so the loop cannot overflow. Leading zeros
    // count towards the 18.
    if (i == text.size() || text.size() - i > 18) {
        return std::nullopt;
    }
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        v = v * 10 + (text[i] - '0');
    }
    v = negative ? -v : v;
    if (v < min || v > max) {
        return std::nullopt;
    }
    return v;
}

// Writes the layout that parse_state expects: the magic line, one network line, then the nodes in
// table order. The order matters, because the coordinator has to be the first node read back.
std::string format_state(const NetworkState& state) {
    std::ostringstream out;
    out << kStateMagic << "\n";
    out << "# Simulated Zigbee network, rewritten on every change. Delete it for a new network.\n";
    // The channel is cast because a stream would print a uint8_t as a character. The PAN id is
    // split high byte first, so 0x1A62 gives 1A and 62. The temporary array lives until the end of
    // the statement, which is long enough for hex().
    out << "network formed=" << (state.formed ? 1 : 0)
        << " channel=" << static_cast<unsigned>(state.channel) << " panid="
        << hex(std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(state.panid >> 8),
                                           static_cast<std::uint8_t>(state.panid)}
                   .data(),
               2);
    std::array<std::uint8_t, 8> ext{};
    // The shift runs from 56 for i = 0 down to 0 for i = 7. The 16 digits therefore read as the
    // number itself, as parse_hex_number takes them.
    for (int i = 0; i < 8; ++i) {
        ext[i] = static_cast<std::uint8_t>(state.extended_panid >> (56 - 8 * i));
    }
    out << " extpanid=" << hex(ext.data(), 8) << "\n";
    out << "# node <id> <EUI-64> <type: 0 coordinator, 1 router, 2 end device, 3 sleepy>\n";
    for (const Node& n : state.nodes) {
        std::array<std::uint8_t, 2> id{static_cast<std::uint8_t>(n.id >> 8),
                                       static_cast<std::uint8_t>(n.id)};
        out << "node " << hex(id.data(), 2) << " " << hex(n.eui.data(), 8) << " "
            << static_cast<int>(n.type) << "\n";
    }
    return out.str();
}

// All or nothing: one unknown, malformed or contradictory line rejects the whole text, so the
// caller gets a complete network or none. Blank lines and lines starting with '#' are skipped.
std::optional<NetworkState> parse_state(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || trim(line) != kStateMagic) {
        return std::nullopt;
    }
    NetworkState state;
    // A new NetworkState already holds a default coordinator. If it stayed, the coordinator line
    // in the text would not be the first node and would be rejected.
    state.nodes.clear();
    bool have_network = false;
    // Node ids and EUI-64s must each be unique, because the simulator looks nodes up by either and
    // takes the first match.
    std::set<std::uint16_t> ids;
    std::set<Eui64> euis;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) {
            w.push_back(s);
        }
        // Accepted once and before the nodes. A second network line, or a node line ahead of it,
        // reaches the final else and fails the parse. The four fields must also come in this
        // order.
        if (w[0] == "network" && w.size() == 5 && !have_network) {
            auto formed = field(w[1], "formed");
            auto channel = field(w[2], "channel");
            auto panid = field(w[3], "panid");
            auto ext = field(w[4], "extpanid");
            if (!formed || !channel || !panid || !ext) {
                return std::nullopt;
            }
            // These limits make the casts below lossless: the channel is 11 to 26, four hex digits
            // fill 16 bits and sixteen fill 64.
            auto f = parse_decimal(*formed, 0, 1);
            auto c = parse_decimal(*channel, 11, 26);
            auto p = parse_hex_number(*panid, 4);
            auto e = parse_hex_number(*ext, 16);
            if (!f || !c || !p || !e) {
                return std::nullopt;
            }
            state.formed = *f == 1;
            state.channel = static_cast<std::uint8_t>(*c);
            state.panid = static_cast<std::uint16_t>(*p);
            state.extended_panid = *e;
            have_network = true;
        } else if (w[0] == "node" && w.size() == 4 && have_network) {
            auto id = parse_hex_number(w[1], 4);
            auto eui = parse_hex<8>(w[2]);
            auto type =
                parse_decimal(w[3], QUIL_ZB_NODE_TYPE_COORDINATOR, QUIL_ZB_NODE_TYPE_UNDEFINED);
            if (!id || !eui || !type) {
                return std::nullopt;
            }
            bool first = state.nodes.empty();
            // The coordinator (id 0x0000, coordinator type) comes first, and only there.
            bool coordinator_id = *id == kCoordinatorId;
            bool coordinator_type = *type == QUIL_ZB_NODE_TYPE_COORDINATOR;
            // Id and type must both agree with `first`. A first node with id 0000 and type 0
            // passes; a later one with id 0000 gives false != true and fails, as does a first node
            // with id 0005. For a repeated id or EUI-64, insert() returns false in `second`.
            if (first != coordinator_id || first != coordinator_type ||
                !ids.insert(static_cast<std::uint16_t>(*id)).second || !euis.insert(*eui).second) {
                return std::nullopt;
            }
            state.nodes.push_back(
                Node{static_cast<std::uint16_t>(*id), *eui, static_cast<quilZb_nodeType_t>(*type)});
        } else {
            return std::nullopt;
        }
    }
    // Catches text that ends before the network line or before the coordinator.
    if (!have_network || state.nodes.empty()) {
        return std::nullopt;
    }
    return state;
}

// Does not fail as a whole: good lines are kept in file order, repeated ones included, and bad
// lines become messages.
DeviceList parse_devices(const std::string& text) {
    DeviceList list;
    std::istringstream in(text);
    std::string line;
    // The counter also advances over blank and comment lines, so a message names the line an
    // editor would show.
    for (int number = 1; std::getline(in, line); ++number) {
        // Without a '#', find() gives npos and substr() keeps the whole line.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        auto colon = line.find(':');
        std::optional<Eui64> eui;
        std::optional<InstallCode> code;
        // The two halves are not trimmed, so a blank next to the colon makes the length wrong and
        // the line is reported as bad.
        if (colon != std::string::npos) {
            eui = parse_hex<8>(line.substr(0, colon));
            code = parse_hex<18>(line.substr(colon + 1));
        }
        if (!eui || !code) {
            list.errors.push_back("line " + std::to_string(number) +
                                  ": not <16 hex digits>:<36 hex digits>");
            continue;
        }
        list.devices.push_back(RangeDevice{*eui, *code});
    }
    return list;
}

// The list is built on the first call and shared afterwards, so the reference stays valid. The
// names are compared with Call::operation case by case, so the spelling here must match what is
// passed to enter().
const std::vector<std::string>& operation_names() {
    static const std::vector<std::string> names{
        "adapterInit",
        "adapterDeinit",
        "adapterEnable",
        "adapterDisable",
        "adapterReset",
        "adapterGetState",
        "adapterRegisterEventHandler",
        "adapterUnregisterEventHandler",
        "clusterSendCmd",
        "clusterSendCmdWithOptions",
        "zdoSendNodeLeaveRequest",
        "cmdRegisterEventHandler",
        "cmdUnregisterEventHandler",
        "networkGetLocalNodeInfo",
        "networkFindNode",
        "networkGetNodeFromNodeId",
        "networkGetNodeByIndex",
        "networkGetDeviceCount",
        "networkGetNetworkInfo",
        "networkStartPermitJoin",
        "networkStopPermitJoin",
        "networkZtsAddDevices",
        "networkZtsClearDevices",
        "networkZtsEnable",
        "networkZtsDisable",
        "networkFormNetworkManual",
        "networkFormNetworkAuto",
        "networkClearNetwork",
        "networkGetConnectedNodes",
        "networkSendInterpanCmd",
        "networkStartScan",
        "networkRegisterEventHandler",
        "networkUnregisterEventHandler",
        "zclFillHeader",
        "zclSendClusterSpecificCmd",
        "zclSendReadAttributesCmd",
        "zclSendWriteAttributesCmd",
        "zclSendReadAttributeCmdSingle",
        "zclSendWriteAttributeCmdSingle",
    };
    return names;
}

// Lets a mistyped operation be refused where it is given. Stored unchecked, it would simply never
// match a call.
bool is_operation_name(const std::string& name) {
    const auto& names = operation_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

FailSpec parse_fail_spec(const std::string& text) {
    FailSpec spec;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        item = trim(item);
        if (item.empty()) {
            continue;
        }
        auto eq = item.find('=');
        std::string name = trim(item.substr(0, eq));
        if (eq == std::string::npos || !is_operation_name(name)) {
            spec.errors.push_back("\"" + item + "\": not <operation>=<status>");
            continue;
        }
        std::string value = item.substr(eq + 1);
        std::optional<std::int64_t> from = 1;
        if (auto at = value.find('@'); at != std::string::npos) {
            from = parse_decimal(trim(value.substr(at + 1)), 1, INT64_MAX);
            value = value.substr(0, at);
        }
        auto status = parse_decimal(trim(value), INT32_MIN, INT32_MAX);
        if (!status || !from) {
            spec.errors.push_back("\"" + item +
                                  "\": status is not a 32-bit decimal number, or "
                                  "@ is not followed by a call number from 1");
            continue;
        }
        spec.results[name] = static_cast<std::int32_t>(*status);
        if (*from > 1) {
            spec.from_call[name] = static_cast<std::uint64_t>(*from);
        } else {
            spec.from_call.erase(name);
        }
    }
    return spec;
}

std::optional<std::string> read_file(const std::string& path, std::size_t max_size,
                                     std::string* refused) {
    // O_NONBLOCK: a FIFO opens without a writer instead of stalling the caller (adapterInit, with
    // the program's signals blocked), and is then refused by its type.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string why;
    std::string text;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<std::uintmax_t>(status.st_size) > max_size) {
        why = "larger than " + std::to_string(max_size) + " bytes";
    } else {
        // Bounded again while reading: the file may grow after fstat.
        char buffer[65536];
        while (why.empty()) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got == 0) {
                break;
            }
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                why = std::string("cannot be read: ") + std::strerror(errno);
            } else if (text.size() + static_cast<std::size_t>(got) > max_size) {
                why = "larger than " + std::to_string(max_size) + " bytes";
            } else {
                text.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(fd);
    if (!why.empty()) {
        if (refused != nullptr) {
            *refused = why;
        }
        return std::nullopt;
    }
    return text;
}

std::string write_file_atomically(const std::string& path, const std::string& text) {
    // mkstemp in the target's directory: a private, unpredictable name on the same file system,
    // so the rename is atomic and nothing planted in a shared /tmp is followed.
    std::string temp = path + ".XXXXXX";
    // mkstemp writes the chosen name into temp, hence the writable data(). It creates the file
    // with access for its owner only, and the rename carries those permissions over to the target.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return std::string("cannot create a temporary file: ") + std::strerror(errno);
    }
    std::size_t done = 0;
    // write() may accept only part of the data, so the loop goes on from `done`. A call
    // interrupted by a signal before it wrote anything is repeated.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The message is built first because close() and unlink() may overwrite errno. The
            // target has not been touched at this point and keeps its old content.
            std::string error = std::string("cannot write: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    // close() can report a write error that was held back. Its failure skips the rename, so an
    // incomplete file does not replace a good one.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        std::string error = std::string("cannot replace the file: ") + std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

}  // namespace quil_sim::detail
