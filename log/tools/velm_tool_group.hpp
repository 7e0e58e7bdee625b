// Arguments the stand-in tools share, so both read them alike: the group (--group NAME|GID) and
// logger names (--logger, --settings-logger).
#pragma once

#include <grp.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace velm_tools {

// A group name, or a decimal group id (which need not have a name); nullopt when neither.
inline std::optional<gid_t> parse_group(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        const unsigned long long id = std::strtoull(text.c_str(), nullptr, 10);
        // (gid_t)-1 means "leave the group alone" to fchown.
        if (errno != 0 || text.size() > 10 || id >= static_cast<gid_t>(-1)) {
            return std::nullopt;
        }
        return static_cast<gid_t>(id);
    }
    const group* entry = ::getgrnam(text.c_str());
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->gr_gid;
}

// A logger name as the library allows it: letters, digits, '_', '-' and '.', so that a settings
// segment's name built from it never holds a slash.
inline bool valid_logger_name(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace velm_tools
