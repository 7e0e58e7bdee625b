// Whether the library's guard against NNG 1.5's listener faults is on in this build (the
// NORV_IPC_NNG_GUARD build option, handed to the tests as NORV_IPC_NNG_GUARD_MODE: 0 OFF, 1 ON,
// 2 AUTO, which is on for NNG 1.5 and later 1.x releases). The tests that show those faults skip
// without it.
#pragma once

#include <cstdio>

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

#define SKIP_WITHOUT_NNG_GUARD()                                                                \
    do {                                                                                        \
        if (!stress::nng_guard_on()) {                                                          \
            GTEST_SKIP() << "shows an NNG 1.5 listener fault, and the library's guard against " \
                            "it is off in this build (NORV_IPC_NNG_GUARD)";                     \
        }                                                                                       \
    } while (0)

}  // namespace stress
