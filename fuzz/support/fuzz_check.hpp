// The harnesses' property check: a broken property aborts, which libFuzzer reports as a crash
// and saves the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VELM_FUZZ_CHECK(condition)                                                          \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, \
                         #condition);                                                       \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)
