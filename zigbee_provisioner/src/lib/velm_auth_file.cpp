// velm_auth_file.cpp - bounded reading and parsing of the provisioner's auth files.
#include "velm_auth_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <sstream>
#include <string_view>
#include <system_error>

#include "velm_install_code.hpp"
#include "velm_unique_fd.hpp"

namespace {

using Velmora::DARAdedirorereVeva::Zigbee::InstallCode::DeviceText;
using Velmora::DARAdedirorereVeva::Zigbee::InstallCode::kMaxDevices;
using Velmora::DARAdedirorereVeva::Zigbee::InstallCode::SplitDeviceText;

// Has no newline, because lines are already cut at it; the '\r' makes lines with CRLF endings
// parse like the others.
constexpr std::string_view kBlank = " \t\r";

// Splits text into devices, one a line; names every bad line by number only (its content is
// secret). Stops at the device limit, so the pairs stay bounded whatever the line count.
void ParseAuthLines(std::string_view text, const std::string& name, AuthFile& file) {
    const std::string prefix = "[ZigBeeProv]: Auth file " + name;
    std::size_t devices = 0;
    unsigned long number = 0;
    // A last line without a newline is still parsed: end becomes text.size() and the next start
    // lies past it. Text that ends in a newline gives no extra empty line, as start then equals
    // the size.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::size_t first = line.find_first_not_of(kBlank);
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        // Counts malformed lines too, so the error list is bounded along with the pairs.
        if (++devices > kMaxDevices) {
            file.errors.push_back(prefix + " holds more than " + std::to_string(kMaxDevices) +
                                  " devices, the most a run takes");
            break;
        }
        // Cannot be npos, since a non-blank character was found above. For "  A:B \r", first is 2
        // and last is 4, which leaves "A:B".
        const std::size_t last = line.find_last_not_of(kBlank);
        DeviceText device = SplitDeviceText(line.substr(first, last - first + 1));
        const std::string where = prefix + " line " + std::to_string(number) + ": ";
        if (device.form == DeviceText::Form::NoSeparator) {
            file.errors.push_back(where + "no ':' between MAC address and install code");
        } else if (device.form == DeviceText::Form::BadLabel) {
            // The problem text from SplitDeviceText consists of fixed words and counts, so it can
            // be shown without revealing the line.
            file.errors.push_back(where + device.problem);
        } else if (file.errors.empty()) {
            // Both lists grow together: lines[i] is the line number of pairs[i]. After the first
            // error nothing more is stored, but parsing goes on so that later bad lines are
            // reported too.
            file.pairs.emplace_back(std::move(device.mac), std::move(device.code));
            file.lines.push_back(number);
        }
    }
    // All or nothing: one bad line drops the devices read before it, so a caller gets either
    // errors or a complete list.
    if (!file.errors.empty()) {
        file.pairs.clear();
        file.lines.clear();
    }
}

std::string ErrnoText(int error) {
    return std::system_category().message(error);
}

std::string TooLarge(const std::string& name) {
    return "[ZigBeeProv]: Auth file " + name + " is larger than " +
           std::to_string(kMaxAuthFileBytes) + " bytes, the most a run reads";
}

}  // namespace

// Collects the whole input, from standardInput when path is "-" and from the file otherwise, and
// hands it to ParseAuthLines only once the size is known to be within the limit. A failure returns
// with errors set and no pairs; a warning can accompany a good result.
AuthFile ReadAuthFile(const std::string& path, std::istream& standardInput) {
    AuthFile file;
    std::string text;
    char buffer[65536];
    if (path == "-") {
        const std::string name = "standard input";
        // One byte past the limit tells input at the limit from larger input.
        while (text.size() <= kMaxAuthFileBytes) {
            // The loop condition keeps the requested size at 1 or more.
            standardInput.read(buffer, static_cast<std::streamsize>(std::min(
                                           sizeof buffer, kMaxAuthFileBytes + 1 - text.size())));
            // Appended before the stream is tested, because the final short read sets the fail
            // state and still delivers bytes.
            text.append(buffer, static_cast<std::size_t>(standardInput.gcount()));
            if (!standardInput) {
                break;
            }
        }
        // Reaching the end of input sets eof and fail but not bad, so only a real read error ends
        // here.
        if (standardInput.bad()) {
            file.errors.push_back("[ZigBeeProv]: Cannot read auth file from standard input");
            return file;
        }
        if (text.size() > kMaxAuthFileBytes) {
            file.errors.push_back(TooLarge(name));
            return file;
        }
        ParseAuthLines(text, name, file);
        return file;
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        file.errors.push_back("[ZigBeeProv]: Cannot read auth file " + path + ": " +
                              ErrnoText(errno));
        return file;
    }
    // Checked on the open file, so the warning is about the file that is read.
    struct stat status {};
    // Tests the group and other bits: 0644 & 077 is 044 and warns, 0600 & 077 is 0 and does not.
    // If fstat fails, the warning is left out and reading goes on.
    if (::fstat(fd.get(), &status) == 0 && (status.st_mode & 077) != 0) {
        std::ostringstream mode;
        mode << std::oct << std::setw(4) << std::setfill('0') << (status.st_mode & 07777);
        file.warning = "[ZigBeeProv]: Warning: auth file " + path + " has mode " + mode.str() +
                       ": other users may read or change the install codes (chmod 600 it)";
    }
    // One byte past the limit tells a file at the limit from a larger one.
    while (text.size() <= kMaxAuthFileBytes) {
        // At least 1 under the loop condition; a request for 0 bytes would return 0 and look like
        // the end of the file.
        const std::size_t want = std::min(sizeof buffer, kMaxAuthFileBytes + 1 - text.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            // An interrupted read (EINTR) falls through both branches and is simply tried again;
            // any other error discards what was read so far.
            break;
        } else if (errno != EINTR) {
            file.errors.push_back("[ZigBeeProv]: Cannot read auth file " + path + ": " +
                                  ErrnoText(errno));
            return file;
        }
    }
    if (text.size() > kMaxAuthFileBytes) {
        file.errors.push_back(TooLarge(path));
        return file;
    }
    ParseAuthLines(text, path, file);
    return file;
}
