// The group argument of the stand-in tools (--group NAME|GID), shared so both read it alike.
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

}  // namespace velm_tools
