// velm_main.cpp - entry of velmora-zigbee-provisioner: checks the command line, then runs the
// flow of the mode on one Zigbee radio plugin.
//
//   zts  hand the listed devices to the radio and open the network for zero-touch joining
//   ugs  open the network for ordinary permit-join
//   rm   ask one node, by its network id, to leave
//
//   list print every node of the network but the coordinator
//
// The joining modes then wait, printing every device that joins, until a signal, a failed write
// to standard output or a failed permit-join renewal ends the run, or --count devices joined, or
// --timeout passed; every ending closes the network first. Exit status 0 means the job was done,
// 1 that it failed, 3 that the time was up before --count devices joined, 128 + N that signal N
// ended the run. Every run that touches the radio holds the run lock (velm_run_lock.hpp).
//
// Every zts device is checked (lengths, hex digits, install-code CRC, repeats) before the radio is
// touched; --check stops there with a verdict per device.
//
// Threads: the main thread does everything here; the middleware's event thread runs
// MockCallback and OnNodeEvent, which share only JoinWatch (atomic count, eventfd, fixed flags)
// and the output failure report (velm_run_output.hpp).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "velm_cli.hpp"
#include "velm_install_code.hpp"
#include "velm_permit_join_renewal.hpp"
#include "velm_provisioner_plugin_zigbee.hpp"
#include "velm_run_lock.hpp"
#include "velm_run_output.hpp"
#include "velm_run_signals.hpp"
#include "velm_unique_fd.hpp"
#include "zigbee_utility.hpp"

namespace {

using namespace Velmora::DARAdedirorereVeva;
using Zigbee::ZigbeeRadioInterface;
namespace InstallCode = Zigbee::InstallCode;

// Exit status of a run whose --timeout passed before --count devices joined.
constexpr int kExitTooFewJoined = 3;

// The radio object lives to the end of the process: the middleware's event thread reaches its
// callback through the session context until the middleware is gone at exit.
ZigbeeRadioInterface& Radio() {
    static ZigbeeRadioInterface radio;
    return radio;
}

// Init may throw when the provisioner logger cannot be made; report it instead of aborting.
// No run touches the radio without the run lock.
bool InitRadio(ZigbeeRadioInterface& radio, norv_statusCode_t& status) {
    if (std::string why; !RunLock::Acquire(why)) {
        WriteLine(std::cerr, why);
        return false;
    }
    try {
        status = radio.Init();
        return true;
    } catch (const std::exception& e) {
        WriteLine(std::cerr,
                  std::string("[ZigBeeProv]: Error initializing ZigBee radio: ") + e.what());
        return false;
    }
}

// How every line of the program that is not the Part's own names a node: the id as "0x1A2B", as
// -n takes it; the EUI-64 as 16 digits, as --auth and --eui64 take it.
std::string NodeIdText(uint16_t id) {
    return fmt::format("0x{:04X}", id);
}
std::string Eui64Text(const uint8_t* eui) {
    return fmt::format("{:02X}", fmt::join(eui, eui + 8, ""));
}

int RemoveNode(const std::string& node_id, const RunOptions& options) {
    if (options.eui64) {
        WriteLine(std::cout, "Removing node with EUI-64 " + Eui64Text(options.eui64->data()));
    } else {
        WriteLine(std::cout, "Removing node: " + node_id);
    }
    ZigbeeRadioInterface& radio = Radio();
    norv_statusCode_t initStatus = NORV_STATUS_ERROR;
    if (!InitRadio(radio, initStatus)) {
        return EXIT_FAILURE;
    }
    // The command line allows only 1 to 4 hex digits, so the id fits 16 bits.
    int nodeId = static_cast<int>(std::strtoul(node_id.c_str(), nullptr, 16));
    if (options.eui64) {
        unsigned char eui[8];
        std::copy(options.eui64->begin(), options.eui64->end(), eui);
        velmZigbee_nodeInfo_t node;
        const norv_statusCode_t found = radio.FindNode(eui, node);
        if (found == NORV_STATUS_NOT_FOUND) {
            WriteLine(std::cerr,
                      "[ZigBeeProv]: No node with EUI-64 " + Eui64Text(eui) + " in the network.");
        }
        if (found != NORV_STATUS_OK) {
            return EXIT_FAILURE;
        }
        if (node.id == 0x0000) {
            WriteLine(std::cerr, "[ZigBeeProv]: EUI-64 " + Eui64Text(eui) +
                                     " is the hub's own coordinator, node 0x0000; it cannot be "
                                     "removed from its network");
            return EXIT_FAILURE;
        }
        nodeId = node.id;
    }
    velmZigbee_nodeInfo_t asked;
    const norv_statusCode_t removeStatus = radio.RemoveNode(nodeId, asked);
    if (removeStatus == NORV_STATUS_OK) {
        WriteLine(std::cout, "[ZigBeeProv]: Asked node " + NodeIdText(asked.id) + " (EUI-64 " +
                                 Eui64Text(asked.device_info.eui64) + ") to leave.");
    }
    // The plugin has logged any failure; the exit status tells scripts whether the leave request
    // reached the middleware.
    return initStatus == NORV_STATUS_OK && removeStatus == NORV_STATUS_OK ? EXIT_SUCCESS
                                                                          : EXIT_FAILURE;
}

norv_statusCode_t AddDevices(ZigbeeRadioInterface& radio, const AuthPairs& authMaterials) {
    norv_statusCode_t result = NORV_STATUS_OK;
    for (const auto& [mac, installCode] : authMaterials) {
        if (mac.size() != 16 || installCode.size() != 36) {
            WriteLine(std::cerr,
                      "[ZigBeeProv]: Invalid input lengths. MAC address must be 16 characters, "
                      "install code must be 36 characters.");
            return NORV_STATUS_ERROR;
        }
        try {
            result =
                radio.AddAuthMaterial(Zigbee::Utility::ReadAuthMaterialFromInput(mac, installCode));
        } catch (const std::exception& e) {
            WriteLine(std::cerr,
                      std::string("[ZigBeeProv]: Error adding auth material ") + e.what());
            result = NORV_STATUS_ERROR;
        }
        if (result != NORV_STATUS_OK) {
            return result;
        }
    }
    return radio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_ZERO_TOUCH);
}

// One JSON object a line on standard output, written whole (a short line stays whole on a pipe).
// A failed write ends the run (velm_run_output.hpp).
void WriteJsonLine(const std::string& line) {
    (void)RunOutput::Write(line.data(), line.size());
}

std::string JsonLine(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

// What the middleware's thread tells the main thread and --json about joined and left nodes.
// Made once and never destroyed: the middleware may deliver an event until the process is gone.
// json and count are set before the middleware starts; the rest is atomic or under jsonMutex.
class JoinWatch {
  public:
    bool json = false;
    unsigned long count = 0;  // 0: no --count
    std::atomic<unsigned long> joined{0};
    UniqueFd countReached;  // eventfd, written when joined reaches count

    // A node line. One that comes before the "open" line (a device may join as soon as the
    // network opens, before the main thread writes that line) waits for it.
    void NodeLine(std::string line) {
        std::lock_guard<std::mutex> lock(mJsonMutex);
        if (mOpen) {
            WriteJsonLine(line);
        } else {
            mEarly.push_back(std::move(line));
        }
    }
    // The main thread's lines: "open" releases the node lines that waited for it.
    void NetworkLine(const std::string& line, bool open) {
        std::lock_guard<std::mutex> lock(mJsonMutex);
        WriteJsonLine(line);
        if (open) {
            for (const std::string& early : mEarly) {
                WriteJsonLine(early);
            }
            mEarly.clear();
        }
        mOpen = open;
    }

  private:
    std::mutex mJsonMutex;
    bool mOpen = false;
    std::vector<std::string> mEarly;
};

JoinWatch& Watch() {
    static JoinWatch& watch = *new JoinWatch;
    return watch;
}

// {"event":"joined"|"left","node_id":"0x1A2B","eui64":"0011223344556677"}: the id as the rm
// mode takes it, the EUI-64 as a MAC text of --auth.
nlohmann::ordered_json NodeJson(const VelmZigbeeNodeEvent& event) {
    nlohmann::ordered_json object{{"event", event.joined ? "joined" : "left"}};
    if (event.node != nullptr) {
        const uint8_t* eui = event.node->device_info.eui64;
        object["node_id"] = NodeIdText(event.node->id);
        object["eui64"] = Eui64Text(eui);
    }
    return object;
}

void OnNodeEvent(const VelmZigbeeNodeEvent& event) {
    JoinWatch& watch = Watch();
    if (watch.json) {
        watch.NodeLine(JsonLine(NodeJson(event)));
    }
    if (event.joined && ++watch.joined == watch.count) {
        (void)eventfd_write(watch.countReached.get(), 1);  // cannot fail below its maximum
    }
}

enum class Stop { Signal, Count, Timeout, Failed, Output, Renewal };

// What a waiting run watches besides its deadline; -1 for what it does not watch.
struct StopSources {
    RunSignals& signals;
    int countFd = -1;                      // without --count
    PermitJoinRenewal* renewal = nullptr;  // zero-touch: the middleware keeps it on by itself
    std::function<bool()> renew;
};

// Waits without using CPU for a stopping signal (blocked in every thread since start-up), a
// failed write to standard output or its reader going away, the count of joined devices, the
// deadline, or a renewal of permit-join that fails.
Stop WaitForStop(StopSources& sources,
                 std::optional<std::chrono::steady_clock::time_point> deadline, int& signal) {
    enum { kSignal, kOutputFailed, kStdout, kCount, kRenew, kWatched };
    // Standard output with no events asked for: poll still reports POLLERR / POLLHUP on a pipe or
    // socket whose reader has gone, before any line is lost to it.
    pollfd fds[kWatched] = {{sources.signals.fd(), POLLIN, 0},
                            {RunOutput::FailureFd(), POLLIN, 0},
                            {STDOUT_FILENO, 0, 0},
                            {sources.countFd, POLLIN, 0},
                            {sources.renewal != nullptr ? sources.renewal->fd() : -1, POLLIN, 0}};
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return Stop::Timeout;
            }
            waitMs =
                static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        }
        if (::poll(fds, kWatched, waitMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Stop::Failed;
        }
        if ((fds[kSignal].revents & POLLIN) != 0) {
            signal = sources.signals.Read();
            if (signal != 0) {
                return Stop::Signal;
            }
        }
        if ((fds[kOutputFailed].revents & POLLIN) != 0) {
            return Stop::Output;
        }
        if ((fds[kStdout].revents & (POLLERR | POLLHUP)) != 0) {
            RunOutput::ReportFailure(EPIPE);
            return Stop::Output;
        }
        if ((fds[kStdout].revents & POLLNVAL) != 0) {
            fds[kStdout].fd = -1;  // no standard output at all: its writes report themselves
        }
        if ((fds[kCount].revents & POLLIN) != 0) {
            return Stop::Count;
        }
        if ((fds[kRenew].revents & POLLIN) != 0) {
            sources.renewal->Acknowledge();
            if (!sources.renew()) {
                return Stop::Renewal;
            }
        }
    }
}

// Closes the network, so that an operator or a script that stops the tool does not leave it
// open for joining, and says why it stopped.
int CloseNetwork(ZigbeeRadioInterface& radio, Stop stop, int signal, const RunOptions& options) {
    const unsigned long joined = Watch().joined.load();
    std::string why;
    const char* reason = "";
    // Where this run's lines go; standard error once standard output has failed.
    std::ostream* out = &std::cout;
    switch (stop) {
        case Stop::Signal:
            why = "Stopped by signal " + std::to_string(signal);
            reason = "signal";
            break;
        case Stop::Count:
            why = "Stopped at --count, " + std::to_string(joined) + " joined";
            reason = "count";
            break;
        case Stop::Timeout:
            why = "Stopped at --timeout " + std::to_string(*options.timeoutSeconds) + " s, " +
                  std::to_string(joined) + " joined";
            reason = "timeout";
            break;
        case Stop::Failed:
            why = "Stopped as waiting failed";
            reason = "error";
            break;
        case Stop::Output:
            why = "Stopped as standard output failed (" +
                  std::system_category().message(RunOutput::FailureError()) + ")";
            reason = "output";
            out = &std::cerr;
            break;
        case Stop::Renewal:
            why = "Stopped as renewing permit-join failed";
            reason = "renewal";
            break;
    }
    const norv_statusCode_t status = radio.SetNetworkMode(VELM_SMARTHOME_NETWORK_CLOSED);
    if (status != NORV_STATUS_OK) {
        WriteLine(std::cerr, "[ZigBeeProv]: " + why +
                                 ", failed to close the network: " + std::to_string(status));
        return EXIT_FAILURE;
    }
    WriteLine(*out, "[ZigBeeProv]: " + why + ", network closed for joining.");
    if (options.json) {
        nlohmann::ordered_json closed{{"event", "closed"}, {"reason", reason}, {"joined", joined}};
        if (stop == Stop::Signal) {
            closed["signal"] = RunSignals::Name(signal);
        }
        Watch().NetworkLine(JsonLine(closed), false);
    }
    if (stop == Stop::Failed || stop == Stop::Output || stop == Stop::Renewal) {
        return EXIT_FAILURE;
    }
    if (stop == Stop::Signal) {
        RunSignals::ExitAsIf(signal);
    }
    if (stop == Stop::Timeout && options.count && joined < *options.count) {
        return kExitTooFewJoined;
    }
    return EXIT_SUCCESS;
}

int OpenNetwork(const std::string& mode, const AuthPairs& authMaterials,
                const RunOptions& options) {
    // Blocked before any thread starts (logger worker, middleware), so every thread inherits the
    // mask and the signals wait for this thread's signal descriptor.
    RunSignals signals;
    if (!signals.valid()) {
        WriteLine(std::cerr, "[ZigBeeProv]: Cannot wait for signals: " + signals.error());
        return EXIT_FAILURE;
    }
    if (std::string error; !RunOutput::Start(!options.json, error)) {
        WriteLine(std::cerr, "[ZigBeeProv]: Cannot watch standard output: " + error);
        return EXIT_FAILURE;
    }
    ZigbeeRadioInterface& radio = Radio();
    radio.SetCallback(MockCallback);
    if (options.json || options.count) {
        JoinWatch& watch = Watch();
        watch.json = options.json;
        watch.count = options.count.value_or(0);
        if (options.count) {
            watch.countReached.reset(::eventfd(0, EFD_CLOEXEC));
            if (!watch.countReached.valid()) {
                WriteLine(std::cerr, "[ZigBeeProv]: Cannot count joined devices: " +
                                         std::system_category().message(errno));
                return EXIT_FAILURE;
            }
        }
        radio.SetNodeObserver(OnNodeEvent);
    }

    norv_statusCode_t result = NORV_STATUS_OK;
    norv_statusCode_t initStatus = NORV_STATUS_OK;
    if (!InitRadio(radio, initStatus)) {
        return EXIT_FAILURE;
    }
    const VELM_PLUGIN_STATUS adapterStatus = radio.GetStatus();
    if (adapterStatus != VELM_PLUGIN_STATUS_READY) {
        WriteLine(std::cerr, "[ZigBeeProv]: Failed to initialize ZigBee radio adapter.");
        result = NORV_STATUS_ERROR;
    } else if (mode == "ugs") {
        result = radio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN);
    } else {
        result = AddDevices(radio, authMaterials);
    }

    if (result != NORV_STATUS_OK) {
        // A failed run ends here, so that a supervisor can tell it from a working one.
        WriteLine(std::cerr, "[ZigBeeProv]: Error happened: " + std::to_string(result));
        return EXIT_FAILURE;
    }
    if (options.json) {
        Watch().NetworkLine(JsonLine({{"event", "open"}, {"mode", mode}}), true);
    }
    WriteLine(std::cout, "[ZigBeeProv]: ZigBee radio adapter waiting for device to join.");
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.timeoutSeconds) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*options.timeoutSeconds);
    }
    StopSources sources{signals, Watch().countReached.get(), nullptr, {}};
    PermitJoinRenewal renewal;
    if (mode == "ugs") {
        if (std::string error; !renewal.Start(error)) {
            WriteLine(std::cerr, "[ZigBeeProv]: Cannot renew permit-join: " + error);
            return CloseNetwork(radio, Stop::Failed, 0, options);
        }
        sources.renewal = &renewal;
        sources.renew = [&radio] {
            return radio.SetNetworkMode(VELM_SMARTHOME_NETWORK_OPEN_FOR_LEGACY_JOIN) ==
                   NORV_STATUS_OK;
        };
    }
    int signal = 0;
    const Stop stop = WaitForStop(sources, deadline, signal);
    return CloseNetwork(radio, stop, signal, options);
}

// Every node but the coordinator, one a line: "0x1A2B 00112233AABBCCDD", or with --json
// {"node_id":"0x1A2B","eui64":"00112233AABBCCDD"}.
int ListNodes(const RunOptions& options) {
    // A reader that has gone makes the listing fail with status 1, not die of SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (std::string error; !RunOutput::Start(!options.json, error)) {
        WriteLine(std::cerr, "[ZigBeeProv]: Cannot watch standard output: " + error);
        return EXIT_FAILURE;
    }
    ZigbeeRadioInterface& radio = Radio();
    norv_statusCode_t initStatus = NORV_STATUS_ERROR;
    if (!InitRadio(radio, initStatus)) {
        return EXIT_FAILURE;
    }
    std::vector<velmZigbee_nodeInfo_t> nodes;
    if (initStatus != NORV_STATUS_OK || radio.GetStatus() != VELM_PLUGIN_STATUS_READY) {
        WriteLine(std::cerr, "[ZigBeeProv]: Failed to initialize ZigBee radio adapter.");
        return EXIT_FAILURE;
    }
    if (radio.ListNodes(nodes) != NORV_STATUS_OK) {
        return EXIT_FAILURE;
    }
    for (const velmZigbee_nodeInfo_t& node : nodes) {
        if (node.id == 0x0000) {
            continue;  // the coordinator: the hub itself
        }
        const std::string id = NodeIdText(node.id);
        const std::string eui = Eui64Text(node.device_info.eui64);
        if (options.json) {
            WriteJsonLine(JsonLine({{"node_id", id}, {"eui64", eui}}));
        } else {
            WriteLine(std::cout, id + " " + eui);
        }
    }
    if (const int error = RunOutput::FailureError(); error != 0) {
        WriteLine(std::cerr, "[ZigBeeProv]: Cannot write the node list: " +
                                 std::system_category().message(error));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

// Adds the devices of --auth-file where the option stood among the command-line ones; origins
// gets where each device came from, for the check's lines.
bool LoadAuthFile(const RunOptions& options, AuthPairs& authMaterials,
                  std::vector<std::string>& origins) {
    origins.assign(authMaterials.size(), "command line");
    if (!options.authFile) {
        return true;
    }
    AuthFile file = ReadAuthFile(*options.authFile, std::cin);
    if (!file.warning.empty()) {
        WriteLine(std::cerr, file.warning);
    }
    for (const std::string& error : file.errors) {
        WriteLine(std::cerr, error);
    }
    if (!file.errors.empty()) {
        return false;
    }
    const auto at = static_cast<std::ptrdiff_t>(options.authFileAt);
    const std::string name = *options.authFile == "-" ? "standard input" : *options.authFile;
    std::vector<std::string> fileOrigins;
    fileOrigins.reserve(file.lines.size());
    for (const unsigned long line : file.lines) {
        fileOrigins.push_back(name + " line " + std::to_string(line));
    }
    authMaterials.insert(authMaterials.begin() + at, std::make_move_iterator(file.pairs.begin()),
                         std::make_move_iterator(file.pairs.end()));
    origins.insert(origins.begin() + at, std::make_move_iterator(fileOrigins.begin()),
                   std::make_move_iterator(fileOrigins.end()));
    return true;
}

std::vector<InstallCode::DeviceEntry> DeviceEntries(const AuthPairs& authMaterials,
                                                    const std::vector<std::string>& origins) {
    std::vector<InstallCode::DeviceEntry> entries;
    entries.reserve(authMaterials.size());
    for (std::size_t i = 0; i < authMaterials.size(); ++i) {
        entries.push_back({authMaterials[i].first, authMaterials[i].second, origins[i]});
    }
    return entries;
}

std::string Joined(const std::vector<std::string>& texts) {
    return fmt::format("{}", fmt::join(texts, "; "));
}

const char* const kTooMany = "[ZigBeeProv]: More than 65535 devices given, the most a run takes";

// --check: a verdict per device, nothing else; exit status 0 only when every device passes.
int CheckOnly(const AuthPairs& authMaterials, const std::vector<std::string>& origins,
              const RunOptions& options) {
    const std::vector<InstallCode::DeviceEntry> entries = DeviceEntries(authMaterials, origins);
    const InstallCode::CheckReport report = InstallCode::CheckDevices(entries, options.fixCrc);
    if (report.tooMany) {
        WriteLine(std::cerr, kTooMany);
        return EXIT_FAILURE;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const InstallCode::DeviceVerdict& verdict = report.devices[i];
        const bool pass = verdict.problems.empty();
        if (options.json) {
            const std::string mac = InstallCode::PrintableMac(entries[i].mac);
            nlohmann::ordered_json object{{"event", "device"}, {"device", i + 1}};
            object["mac"] = mac.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(mac);
            object["origin"] = entries[i].origin;
            object["verdict"] = pass ? "pass" : "fail";
            object["problems"] = verdict.problems;
            object["warnings"] = verdict.warnings;
            WriteJsonLine(JsonLine(object));
            continue;
        }
        std::string line = "[ZigBeeProv]: " + InstallCode::DeviceName(i + 1, entries[i]) + ": " +
                           (pass ? "pass" : "fail: " + Joined(verdict.problems));
        if (!verdict.warnings.empty()) {
            line += " (warning: " + Joined(verdict.warnings) + ")";
        }
        WriteLine(std::cout, line);
    }
    const std::size_t passed = entries.size() - report.failed;
    if (options.json) {
        WriteJsonLine(JsonLine({{"event", "checked"},
                                {"devices", entries.size()},
                                {"passed", passed},
                                {"failed", report.failed}}));
    } else {
        WriteLine(std::cout, fmt::format("[ZigBeeProv]: Checked {} devices: {} pass, {} fail",
                                         entries.size(), passed, report.failed));
    }
    if (entries.empty()) {
        WriteLine(std::cerr, "[ZigBeeProv]: No device given: a zts run would not open");
    }
    return report.failed == 0 && !entries.empty() ? EXIT_SUCCESS : EXIT_FAILURE;
}

// Before the radio is touched: every device is checked, each problem is named once, and the run
// goes on only when all pass. Warnings go to standard error; --fix-crc's codes replace the
// given ones.
bool DevicesPass(AuthPairs& authMaterials, const std::vector<std::string>& origins,
                 const RunOptions& options) {
    const std::vector<InstallCode::DeviceEntry> entries = DeviceEntries(authMaterials, origins);
    const InstallCode::CheckReport report = InstallCode::CheckDevices(entries, options.fixCrc);
    if (report.tooMany) {
        WriteLine(std::cerr, kTooMany);
        WriteLine(std::cerr, "[ZigBeeProv]: Error happened: 1");
        return false;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const InstallCode::DeviceVerdict& verdict = report.devices[i];
        const std::string name = InstallCode::DeviceName(i + 1, entries[i]);
        if (!verdict.problems.empty()) {
            WriteLine(std::cerr, "[ZigBeeProv]: " + name + ": " + Joined(verdict.problems));
        } else if (!verdict.warnings.empty()) {
            WriteLine(std::cerr,
                      "[ZigBeeProv]: Warning: " + name + ": " + Joined(verdict.warnings));
        }
    }
    if (report.failed == 0) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            authMaterials[i].second = report.devices[i].code;
        }
        return true;
    }
    if (report.anyLength) {
        WriteLine(std::cerr,
                  "[ZigBeeProv]: Invalid input lengths. MAC address must be 16 characters, "
                  "install code must be 36 characters.");
    }
    if (report.anyHex) {
        WriteLine(std::cerr, "[ZigBeeProv]: Error adding auth material stoul");
    }
    // A device given twice keeps the status the radio gives it.
    const int status = report.onlyDuplicates ? NORV_STATUS_ALREADY_INITIALIZED : NORV_STATUS_ERROR;
    WriteLine(std::cerr, "[ZigBeeProv]: Error happened: " + std::to_string(status));
    return false;
}

// With --json anywhere on the command line, standard output carries JSON lines only, from the
// first line on (the usage text of a bad command line included).
bool JsonRequested(int argc, char* argv[]) {
    return std::any_of(argv + 1, argv + argc,
                       [](const char* word) { return std::string_view(word) == "--json"; });
}

}  // namespace

int main(int argc, char* argv[]) {
    if (JsonRequested(argc, argv)) {
        // Every other line of the program, its logger's console lines included, goes to
        // standard error. No thread runs yet.
        std::cout.rdbuf(std::cerr.rdbuf());
    }
    std::string mode;
    AuthPairs authMaterials;
    std::string node_id;
    RunOptions options;
    if (!ValidateArguments(argc, argv, mode, authMaterials, node_id, options)) {
        PrintHelp();
        if (!options.problem.empty()) {
            WriteLine(std::cerr, options.problem);
        }
        return EXIT_FAILURE;
    }
    if (mode == "rm") {
        return RemoveNode(node_id, options);
    }
    if (mode == "list") {
        return ListNodes(options);
    }
    std::vector<std::string> origins;
    if (!LoadAuthFile(options, authMaterials, origins)) {
        return EXIT_FAILURE;
    }
    WriteLine(std::cout, "auth material size: " + std::to_string(authMaterials.size()));
    if (options.check) {
        return CheckOnly(authMaterials, origins, options);
    }
    if (!DevicesPass(authMaterials, origins, options)) {
        return EXIT_FAILURE;
    }
    return OpenNetwork(mode, authMaterials, options);
}
