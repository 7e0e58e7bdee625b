// UTC calendar fields of a system-clock time point, computed without the C library's time-zone
// machinery, so the console line never depends on TZ or on the installed {fmt} version.
#pragma once

#include <cstdint>

namespace Velmora::Log::detail {

struct UtcDateTime {
    std::int64_t year;
    unsigned month;   // 1..12
    unsigned day;     // 1..31
    unsigned hour;    // 0..23
    unsigned minute;  // 0..59
    unsigned second;  // 0..59
};

// Proleptic Gregorian calendar from days since 1970-01-01 (Howard Hinnant's civil_from_days).
constexpr void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month,
                               unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Splits nanoseconds since the epoch into whole seconds (floored) and 0..999999999 ns.
constexpr void split_epoch_ns(std::int64_t ns, std::int64_t& seconds, std::uint32_t& subsec) {
    seconds = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        seconds -= 1;
    }
    subsec = static_cast<std::uint32_t>(rest);
}

constexpr UtcDateTime utc_from_epoch_seconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t secOfDay = seconds % 86400;
    if (secOfDay < 0) {
        secOfDay += 86400;
        days -= 1;
    }
    UtcDateTime out{};
    civil_from_days(days, out.year, out.month, out.day);
    out.hour = static_cast<unsigned>(secOfDay / 3600);
    out.minute = static_cast<unsigned>(secOfDay % 3600 / 60);
    out.second = static_cast<unsigned>(secOfDay % 60);
    return out;
}

}  // namespace Velmora::Log::detail
