// TraceLevel, the severity of a record, and the fixed names levels are printed under.
#pragma once

#include <cstdint>
#include <string>

namespace Velmora::Log {

// A lower value is more severe; a record passes a threshold when its level is <= the threshold.
enum class TraceLevel : std::uint32_t {
    off = 0,
    err = 1,
    warn = 2,
    info = 3,
    debug = 4,
    traceLevelNum = 5,
    unknown = 5,
};

inline const std::string TRACE_LEVEL_STR_DEBUG = "DEBUG";
inline const std::string TRACE_LEVEL_STR_INFO = "INFO";
inline const std::string TRACE_LEVEL_STR_WARN = "WARN";
inline const std::string TRACE_LEVEL_STR_ERR = "ERROR";
inline const std::string TRACE_LEVEL_STR_OFF = "DISABLED";
inline const std::string TRACE_LEVEL_STR_UNKNOWN = "UNKNOWN";

// "off" is a threshold, not a record level, so it prints as UNKNOWN like any other odd value.
inline const std::string& to_string_ref(TraceLevel level) {
    switch (level) {
        case TraceLevel::debug:
            return TRACE_LEVEL_STR_DEBUG;
        case TraceLevel::info:
            return TRACE_LEVEL_STR_INFO;
        case TraceLevel::warn:
            return TRACE_LEVEL_STR_WARN;
        case TraceLevel::err:
            return TRACE_LEVEL_STR_ERR;
        default:
            return TRACE_LEVEL_STR_UNKNOWN;
    }
}

}  // namespace Velmora::Log
