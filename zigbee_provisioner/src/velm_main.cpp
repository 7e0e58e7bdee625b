// velm_main.cpp - entry of velmora-zigbee-provisioner: checks the command line, then runs the
// flow of the mode on one Zigbee radio plugin.
//
//   zts  hand the listed devices to the radio and open the network for zero-touch joining
//   ugs  open the network for ordinary permit-join
//   rm   ask one node, by its network id, to leave
//
// The joining modes then wait, printing every device that joins, until SIGINT or SIGTERM closes
// the network again. Exit status 0 means the job was done, 1 that it failed.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "velm_cli.hpp"
#include "velm_provisioner_plugin_zigbee.hpp"
#include "zigbee_utility.hpp"

namespace {

using namespace Velmora::DARAdedirorereVeva;
using Zigbee::ZigbeeRadioInterface;
using AuthPairs = std::vector<std::pair<std::string, std::string>>;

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

// Waits without using CPU for SIGINT or SIGTERM (blocked in every thread since start-up), then
// closes the network so that an operator who stops the tool does not leave it open for joining.
int WaitUntilStopped(ZigbeeRadioInterface& radio, const sigset_t& stopSignals) {
    int signal = 0;
    sigwait(&stopSignals, &signal);  // fails only for an invalid set
    const norv_statusCode_t status = radio.SetNetworkMode(VELM_SMARTHOME_NETWORK_CLOSED);
    if (status != NORV_STATUS_OK) {
        WriteLine(std::cerr, "[ZigBeeProv]: Stopped by signal " + std::to_string(signal) +
                                 ", failed to close the network: " + std::to_string(status));
        return EXIT_FAILURE;
    }
    WriteLine(std::cout, "[ZigBeeProv]: Stopped by signal " + std::to_string(signal) +
                             ", network closed for joining.");
    return EXIT_SUCCESS;
}

int OpenNetwork(const std::string& mode, const AuthPairs& authMaterials) {
    // Blocked before any thread starts (logger worker, middleware), so every thread inherits the
    // mask and the signals wait for sigwait on this thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    WriteLine(std::cout, "auth material size: " + std::to_string(authMaterials.size()));
    ZigbeeRadioInterface& radio = Radio();
    radio.SetCallback(MockCallback);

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
    WriteLine(std::cout, "[ZigBeeProv]: ZigBee radio adapter waiting for device to join.");
    return WaitUntilStopped(radio, stopSignals);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string mode;
    AuthPairs authMaterials;
    std::string node_id;
    if (!ValidateArguments(argc, argv, mode, authMaterials, node_id)) {
        PrintHelp();
        return EXIT_FAILURE;
    }
    if (mode == "rm") {
        return RemoveNode(node_id);
    }
    return OpenNetwork(mode, authMaterials);
}
