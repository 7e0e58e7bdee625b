// Build-time checks of log format strings: each variant below must, or must not, compile.
//   VELM_FORMAT_CASE 0: matching arguments                 -> builds
//   VELM_FORMAT_CASE 1: one argument too few for the text  -> build error
//   VELM_FORMAT_CASE 2: an argument of the wrong type      -> build error
//   VELM_FORMAT_CASE 3: a bare literal, unchecked          -> build error
#include <string>

#include "log/velm_log_logger.hpp"

void Use(Velmora::Log::Logger& logger) {
#if VELM_FORMAT_CASE == 0
    logger.info(FMT_STRING("node {:04X} joined after {} ms"), 0x1A2B, 300);
#elif VELM_FORMAT_CASE == 1
    logger.info(FMT_STRING("node {:04X} joined after {} ms"), 0x1A2B);
#elif VELM_FORMAT_CASE == 2
    logger.err(FMT_STRING("status {:d}"), std::string("NOT_FOUND"));
#elif VELM_FORMAT_CASE == 3
    logger.debug("node {} joined", 7);
#endif
}
