// Whether the library's guard against NNG 1.5's listener faults is on in this build (the
// NORV_IPC_NNG_GUARD build option, handed to the tests as NORV_IPC_NNG_GUARD_MODE: 0 OFF, 1 ON,
// 2 AUTO, which is on for NNG 1.5 and later 1.x releases). The tests that show those faults skip
// without it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velm_ipc_nng.h"

namespace stress {

inline bool nng_guard_on() {
#if NORV_IPC_NNG_GUARD_MODE == 0
    return false;
#elif NORV_IPC_NNG_GUARD_MODE == 1
    return true;
#else
    int major = 0;
    int minor = 0;
    return std::sscanf(nng_version(), "%d.%d", &major, &minor) == 2 && major == 1 && minor >= 5;
#endif
}

// Why the guard cannot see a deaf listener here, or "" when it can: it reads the kernel's socket
// diagnostics, which a kernel without them, or qemu-user (it passes on only a few netlink
// protocols), refuses. The guard then leaves every listener as NNG has it.
inline std::string nng_guard_blind() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::string("no socket diagnostics here (") + std::strerror(errno) + ")";
    }
    ::close(fd);
    return "";
}

#define SKIP_WITHOUT_NNG_GUARD()                                                                \
    do {                                                                                        \
        if (!stress::nng_guard_on()) {                                                          \
            GTEST_SKIP() << "shows an NNG 1.5 listener fault, and the library's guard against " \
                            "it is off in this build (NORV_IPC_NNG_GUARD)";                     \
        }                                                                                       \
        if (const std::string blind = stress::nng_guard_blind(); !blind.empty()) {              \
            GTEST_SKIP() << "shows an NNG 1.5 listener fault, and the library's guard against " \
                            "it cannot look: "                                                  \
                         << blind;                                                              \
        }                                                                                       \
    } while (0)

}  // namespace stress
