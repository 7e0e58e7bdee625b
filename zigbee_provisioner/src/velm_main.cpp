// velm_main.cpp - entry of velmora-zigbee-provisioner: checks the command line, then runs the
// flow of the mode on one Zigbee radio plugin.
//
//   zts  hand the listed devices to the radio and open the network for zero-touch joining
//   ugs  open the network for ordinary permit-join
//   rm   ask one node, by its network id, to leave
//
// The joining modes then wait, printing every device that joins, until SIGINT or SIGTERM closes
// the network again, or --count devices joined, or --timeout passed. Exit status 0 means the job
// was done, 1 that it failed, 3 that the time was up before --count devices joined.
//
// Every zts device is checked (lengths, hex digits, install-code CRC, repeats) before the radio is
// touched; --check stops there with a verdict per device.
//
// Threads: the main thread does everything here; the middleware's event thread runs
// MockCallback and OnNodeEvent, which share only JoinWatch (atomic count, eventfd, fixed flags).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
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
#include "velm_provisioner_plugin_zigbee.hpp"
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
bool InitRadio(ZigbeeRadioInterface& radio, norv_statusCode_t& status) {
    try {
        status = radio.Init();
        return true;
    } catch (const std::exception& e) {
        WriteLine(std::cerr,
                  std::string("[ZigBeeProv]: Error initializing ZigBee radio: ") + e.what());
        return false;
    }
}

int RemoveNode(const std::string& node_id) {
    WriteLine(std::cout, "Removing node: " + node_id);
    ZigbeeRadioInterface& radio = Radio();
    norv_statusCode_t initStatus = NORV_STATUS_ERROR;
    if (!InitRadio(radio, initStatus)) {
        return EXIT_FAILURE;
    }
    // The command line allows only 1 to 4 hex digits, so the id fits 16 bits.
    const int nodeId = static_cast<int>(std::strtoul(node_id.c_str(), nullptr, 16));
    const norv_statusCode_t removeStatus = radio.RemoveNode(nodeId);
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
void WriteJsonLine(const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nobody reads any more; the run goes on as without --json
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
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
        object["node_id"] = fmt::format("0x{:04X}", event.node->id);
        object["eui64"] = fmt::format("{:02X}", fmt::join(eui, eui + 8, ""));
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

enum class Stop { Signal, Count, Timeout, Failed };

// Waits without using CPU for SIGINT or SIGTERM (blocked in every thread since start-up, read
// from signalFd), for the count of joined devices (countFd, -1 without --count) or for the
// deadline.
Stop WaitForStop(int signalFd, int countFd,
                 std::optional<std::chrono::steady_clock::time_point> deadline, int& signal) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {countFd, POLLIN, 0}};
    const nfds_t watched = countFd >= 0 ? 2 : 1;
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
        if (::poll(fds, watched, waitMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Stop::Failed;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                signal = static_cast<int>(info.ssi_signo);
                return Stop::Signal;
            }
        }
        if (watched == 2 && (fds[1].revents & POLLIN) != 0) {
            return Stop::Count;
        }
    }
}

// Closes the network, so that an operator or a script that stops the tool does not leave it
// open for joining, and says why it stopped.
int CloseNetwork(ZigbeeRadioInterface& radio, Stop stop, int signal, const RunOptions& options) {
    const unsigned long joined = Watch().joined.load();
    std::string why;
    const char* reason = "";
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
    }
    const norv_statusCode_t status = radio.SetNetworkMode(VELM_SMARTHOME_NETWORK_CLOSED);
    if (status != NORV_STATUS_OK) {
        WriteLine(std::cerr, "[ZigBeeProv]: " + why +
                                 ", failed to close the network: " + std::to_string(status));
        return EXIT_FAILURE;
    }
    WriteLine(std::cout, "[ZigBeeProv]: " + why + ", network closed for joining.");
    if (options.json) {
        Watch().NetworkLine(JsonLine({{"event", "closed"}, {"reason", reason}, {"joined", joined}}),
                            false);
    }
    if (stop == Stop::Failed) {
        return EXIT_FAILURE;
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
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const UniqueFd signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!signalFd.valid()) {
        WriteLine(std::cerr, "[ZigBeeProv]: Cannot wait for signals: " +
                                 std::system_category().message(errno));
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
    int signal = 0;
    const Stop stop = WaitForStop(signalFd.get(), Watch().countReached.get(), deadline, signal);
    return CloseNetwork(radio, stop, signal, options);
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
        return RemoveNode(node_id);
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
