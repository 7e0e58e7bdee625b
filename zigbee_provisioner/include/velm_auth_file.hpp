// velm_auth_file.hpp - the provisioner's auth files: one device a line, read with a bound on
// size and device count, so that /dev/zero, a huge file or an endless pipe cannot exhaust the
// hub's memory. Main thread only; a read blocks until the file, pipe or standard input ends.
//
// No text made here holds a line's content: the lines are install codes.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <utility>
#include <vector>

using AuthPairs = std::vector<std::pair<std::string, std::string>>;

// At most this much of an auth file is read: 65,535 devices of some 250 characters each, labels
// with their extra fields included.
constexpr std::size_t kMaxAuthFileBytes = 16 * 1024 * 1024;

// An auth file's pairs, or why it cannot be used.
struct AuthFile {
    AuthPairs pairs;
    std::vector<unsigned long> lines;  // the file line of each pair
    std::vector<std::string> errors;   // one line each; the pairs are empty then
    std::string warning;               // set when users other than its owner may read or write it
};

// Reads one device a line ("MAC:install-code" or a code label, see SplitDeviceText); blank lines
// and lines starting with '#' are skipped and white space around a line is dropped. Every bad
// line is named once, by number. path "-" reads standardInput instead of a file.
AuthFile ReadAuthFile(const std::string& path, std::istream& standardInput);
