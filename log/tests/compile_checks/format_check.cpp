// Build-time checks of log format strings: each variant below must, or must not, compile, in a
// C++17 and in a C++20 build (VELM_FORMAT_STD). C++20 calls are written as callers write them,
// with bare literals; C++17 calls wrap them in FMT_STRING, the only form checked there.
//   VELM_FORMAT_CASE 0: matching arguments                 -> builds
//   VELM_FORMAT_CASE 1: one argument too few for the text  -> build error
//   VELM_FORMAT_CASE 2: an argument of the wrong type      -> build error
//   VELM_FORMAT_CASE 3: a bare literal                     -> builds in C++20 (checked by the
//                                                             compiler), build error in C++17
#include <string>

#include "log/velm_log_logger.hpp"

#if __cplusplus != VELM_FORMAT_STD
#error "built with another language standard than the check asks for"
#endif

#if VELM_FORMAT_STD >= 202002L
#define CHECKED(text) text
#else
#define CHECKED(text) FMT_STRING(text)
#endif

void Use(Velmora::Log::Logger& logger) {
#if VELM_FORMAT_CASE == 0
    logger.info(CHECKED("node {:04X} joined after {} ms"), 0x1A2B, 300);
    logger.warn(FMT_STRING("node {:04X} left"), 0x1A2B);  // still accepted in either
#elif VELM_FORMAT_CASE == 1
    logger.info(CHECKED("node {:04X} joined after {} ms"), 0x1A2B);
#elif VELM_FORMAT_CASE == 2
    logger.err(CHECKED("status {:d}"), std::string("NOT_FOUND"));
#elif VELM_FORMAT_CASE == 3
    logger.debug("node {} joined", 7);
#endif
}
