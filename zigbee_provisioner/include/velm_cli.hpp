// velm_cli.hpp - the provisioner's command line: argument check with the options for scripts,
// auth files, usage text and the event printer that the program installs as the radio's
// callback. Everything here runs on the main thread, except MockCallback (any thread, no lock).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "velm_auth_file.hpp"

// The options for scripts and for keeping install codes off the command line. They are
// recognised by their exact words anywhere after the mode in "zts" and "ugs" (not in "rm");
// without them the command line means what the positional form says. Any other word that reads
// as an option, and a run option before the mode, make the command line unusable.
struct RunOptions {
    std::optional<std::string> authFile;  // --auth-file PATH ("-": standard input), zts only
    std::size_t authFileAt = 0;  // the file's pairs go before the command-line pair of this index
    std::optional<unsigned long> count;           // --count N: close once N devices joined
    std::optional<unsigned long> timeoutSeconds;  // --timeout SECONDS: close when time is up
    bool json = false;    // --json: radio events (list: the nodes) as JSON lines on standard output
    bool fixCrc = false;  // --fix-crc: recompute a wrong install-code CRC instead of refusing
    bool check = false;   // --check: check the devices only, without the radio
    // rm --eui64 EUI64: the node to remove, by the EUI-64 it keeps for life, in place of -n
    std::optional<std::array<unsigned char, 8>> eui64;
    std::string problem;  // why the command line is unusable, one or more lines for stderr
};

constexpr unsigned long kMaxCount = 65535;              // more nodes than a Zigbee network holds
constexpr unsigned long kMaxTimeoutSeconds = 31536000;  // one year

// Fills mode, the (MAC text, install code text) pairs of "zts" (a device word may also be a code
// label, see SplitDeviceText), the node id text of "rm" and the options; false when the command
// line is unusable (the caller prints the usage text and, when options.problem is set, that line
// too).
bool ValidateArguments(int argc, char* argv[], std::string& mode, AuthPairs& authMaterials,
                       std::string& node_id, RunOptions& options);

// True for 1 to 4 hexadecimal digits with an optional 0x/0X prefix: a Zigbee network id.
bool IsNodeIdText(const std::string& text);

// An EUI-64 as 16 hexadecimal digits, or as 8 pairs separated by ':' (the console log's form);
// either case. Byte 0 is the first pair.
std::optional<std::array<unsigned char, 8>> ParseEui64(const std::string& text);

// Writes text and a newline with one insertion, then flushes. The middleware's thread prints
// events and log lines at any moment; whole-line writes keep the lines from interleaving.
void WriteLine(std::ostream& out, const std::string& text);

// The five-line usage text on standard output.
void PrintHelp();

// The program's radio callback: prints the event and its payload text on standard output.
void MockCallback(int event, void* payload);
