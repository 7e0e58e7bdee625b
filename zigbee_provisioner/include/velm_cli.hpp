// velm_cli.hpp - the provisioner's command line: argument check, usage text and the event
// printer that the program installs as the radio's callback.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Fills mode, the (MAC text, install code text) pairs of "zts" and the node id text of "rm";
// false when the command line is unusable (the caller prints the usage text).
bool ValidateArguments(int argc, char* argv[], std::string& mode,
                       std::vector<std::pair<std::string, std::string>>& authMaterials,
                       std::string& node_id);

// True for 1 to 4 hexadecimal digits with an optional 0x/0X prefix: a Zigbee network id.
bool IsNodeIdText(const std::string& text);

// Writes text and a newline with one insertion, then flushes. The middleware's thread prints
// events and log lines at any moment; whole-line writes keep the lines from interleaving.
void WriteLine(std::ostream& out, const std::string& text);

// The five-line usage text on standard output.
void PrintHelp();

// The program's radio callback: prints the event and its payload text on standard output.
void MockCallback(int event, void* payload);
