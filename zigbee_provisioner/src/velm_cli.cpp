// velm_cli.cpp - command-line check, usage text and event printer of velmora-zigbee-provisioner.
#include "velm_cli.hpp"

#include <cstring>
#include <iostream>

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

bool ValidateArguments(int argc, char* argv[], std::string& mode,
                       std::vector<std::pair<std::string, std::string>>& authMaterials,
                       std::string& node_id) {
    // Positions 1 and 3 hold the flags --mode and --auth / -n; their words are not compared.
    if (argc < 3) {
        return false;
    }
    mode = argv[2];
    if (mode == "zts") {
        for (int i = 4; i < argc; ++i) {
            const std::string device = argv[i];
            const std::size_t colon = device.find(':');
            if (colon == std::string::npos) {
                return false;
            }
            authMaterials.emplace_back(device.substr(0, colon), device.substr(colon + 1));
        }
        return true;
    }
    if (mode == "rm") {
        // Without a node id, or with one that is no 16-bit hex id, a removal would ask the wrong
        // node (the coordinator, or another id's low 16 bits) to leave.
        if (argc < 5 || !IsNodeIdText(argv[4])) {
            return false;
        }
        node_id = argv[4];
        return true;
    }
    return mode == "ugs";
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
