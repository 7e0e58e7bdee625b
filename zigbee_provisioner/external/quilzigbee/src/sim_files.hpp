// sim_files.hpp - the simulator's text inputs and outputs: the node table file, the file of
// devices in radio range, and the QUIL_ZB_SIM_* values. Pure functions, no I/O except the two
// file helpers at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <quil/zb_types.h>

namespace quil_sim::detail {

using Eui64 = std::array<std::uint8_t, 8>;
using InstallCode = std::array<std::uint8_t, 18>;

constexpr std::uint16_t kCoordinatorId = 0x0000;
// The simulated coordinator's own EUI-64 (a locally administered address).
constexpr Eui64 kCoordinatorEui{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

struct Node {
    std::uint16_t id = 0;
    Eui64 eui{};
    quilZb_nodeType_t type = QUIL_ZB_NODE_TYPE_END_DEVICE;
};

// The persistent network: nodes[0] is always the coordinator (id 0x0000).
struct NetworkState {
    bool formed = true;
    std::uint8_t channel = 15;
    std::uint16_t panid = 0x1A62;
    std::uint64_t extended_panid = 0;
    std::vector<Node> nodes{Node{kCoordinatorId, kCoordinatorEui, QUIL_ZB_NODE_TYPE_COORDINATOR}};
};

// The node table file text. parse_state gives nullopt for anything it did not write itself.
std::string format_state(const NetworkState& state);
std::optional<NetworkState> parse_state(const std::string& text);

// A device in radio range.
struct RangeDevice {
    Eui64 eui{};
    InstallCode install_code{};
};

// The devices file: one "EUI:CODE" a line (16 and 36 hex digits), '#' starts a comment. Bad lines
// are skipped and described in `errors` ("line N: ...").
struct DeviceList {
    std::vector<RangeDevice> devices;
    std::vector<std::string> errors;
};
DeviceList parse_devices(const std::string& text);

// QUIL_ZB_SIM_FAIL: comma-separated operation=status pairs, each optionally followed by @N: the
// result is forced from the operation's Nth call on (the calls before it do their work). Bad
// items are skipped into `errors`.
struct FailSpec {
    std::map<std::string, std::int32_t> results;
    std::map<std::string, std::uint64_t> from_call;  // only for items with @N, N >= 2
    std::vector<std::string> errors;
};
FailSpec parse_fail_spec(const std::string& text);

// The 39 operation names, without the quilZb_ prefix.
const std::vector<std::string>& operation_names();
bool is_operation_name(const std::string& name);

// A whole decimal number (optional sign) within the range, else nullopt.
std::optional<std::int64_t> parse_decimal(const std::string& text, std::int64_t min,
                                          std::int64_t max);

// Hex text of exactly 2 * N digits (either case) into bytes, first pair first.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(const std::string& text);

std::string hex(const std::uint8_t* bytes, std::size_t n);

// The most the simulator reads of one of its files: a full network's node table is under 2 MiB.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// Whole file, or nullopt if it cannot be opened or is refused: a FIFO, a device or a file larger
// than max_size is neither waited on nor read (refused then says why). Never blocks on the open.
std::optional<std::string> read_file(const std::string& path, std::size_t max_size = kMaxFileBytes,
                                     std::string* refused = nullptr);
// Replaces the file atomically (temporary file in the same directory, then rename). Empty string
// on success, else what went wrong.
std::string write_file_atomically(const std::string& path, const std::string& text);

}  // namespace quil_sim::detail
