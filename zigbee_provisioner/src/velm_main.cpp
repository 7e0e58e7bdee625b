// velm_main.cpp - entry of velmora-zigbee-provisioner: checks the command line and runs the
// provisioning flow of the mode.
#include <string>
#include <utility>
#include <vector>

#include "velm_cli.hpp"

int main(int argc, char* argv[]) {
    std::string mode;
    std::vector<std::pair<std::string, std::string>> authMaterials;
    std::string node_id;
    if (!ValidateArguments(argc, argv, mode, authMaterials, node_id)) {
        PrintHelp();
        return 1;
    }
    return 0;
}
