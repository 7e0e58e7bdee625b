// IpcPermMode: POSIX file-mode bits used when a segment or a message queue is created.
#pragma once

#include <cstdint>

namespace Velmora::Log {

// Scoped, so names such as `all` and `none` stay out of the library's namespace; combine
// with | or build one from a number (static_cast<IpcPermMode>(0660)).
enum class IpcPermMode : std::uint32_t {
    none = 0,
    owner_read = 0400,
    owner_write = 0200,
    owner_exec = 0100,
    owner_all = 0700,
    group_read = 040,
    group_write = 020,
    group_exec = 010,
    group_all = 070,
    others_read = 04,
    others_write = 02,
    others_exec = 01,
    others_all = 07,
    all = 0777,
    set_uid = 04000,
    set_gid = 02000,
    sticky_bit = 01000,
};

constexpr IpcPermMode operator|(IpcPermMode a, IpcPermMode b) {
    return static_cast<IpcPermMode>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr std::uint32_t to_mode_bits(IpcPermMode mode) {
    return static_cast<std::uint32_t>(mode);
}

}  // namespace Velmora::Log
