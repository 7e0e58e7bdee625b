// Level names, the record's wire form (byte for byte), reading it back, and the console line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "log/format/velm_log_basic_formatter.hpp"
#include "log/model/velm_log_runtime_trace.hpp"

namespace {

using namespace Velmora::Log;
using std::chrono::nanoseconds;

// The count is taken from the clock's epoch and is signed, so a negative argument gives a moment
// before 1970, which some cases below depend on.
RuntimeTrace::TimePoint at_ns(std::int64_t ns) {
    return RuntimeTrace::TimePoint(nanoseconds(ns));
}

// 2024-05-01 12:00:00.5 UTC in nanoseconds. The LL suffixes keep the product in 64 bits, since
// 1714564800 * 1000000000 is far beyond 32.
constexpr std::int64_t NOON_2024_05_01_HALF = 1714564800LL * 1000000000LL + 500000000LL;
// Being a std::string, it lets "0" + D concatenate instead of adding to a pointer. It also stays
// out of the literals because a hex escape takes in every hex digit after it: "\x1da" would be
// read as one escape, not as the delimiter and an 'a'.
const std::string D(1, '\x1d');

TEST(TraceLevelNames, MapsEveryValueIncludingOutOfRange) {
    const struct {
        TraceLevel level;
        const char* name;
    } cases[] = {
        {TraceLevel::debug, "DEBUG"},
        {TraceLevel::info, "INFO"},
        {TraceLevel::warn, "WARN"},
        {TraceLevel::err, "ERROR"},
        {TraceLevel::off, "UNKNOWN"},
        {TraceLevel::unknown, "UNKNOWN"},
        {static_cast<TraceLevel>(77), "UNKNOWN"},
    };
    for (const auto& c : cases) {
        // The level is streamed as a number so that a failure identifies the case even where
        // several levels share the name "UNKNOWN".
        EXPECT_EQ(to_string_ref(c.level), c.name) << static_cast<unsigned>(c.level);
    }
    // Compares addresses, not text: the function must hand out the shared constant itself and not
    // a copy of it.
    EXPECT_EQ(&to_string_ref(TraceLevel::err), &TRACE_LEVEL_STR_ERR);
    // The constant for off has its own text, yet the table above expects to_string_ref(off) to
    // give "UNKNOWN".
    EXPECT_EQ(TRACE_LEVEL_STR_OFF, "DISABLED");
}

TEST(TraceSerialize, MatchesTheWireFormByteForByte) {
    const struct {
        RuntimeTrace trace;
        std::string wire;
    } cases[] = {
        {RuntimeTrace(TraceLevel::info, at_ns(NOON_2024_05_01_HALF), "DARAdedirorereVeva",
                      "Norv SDK Version 1.0.x.x", false),
         "0" + D + "3" + D + "1714564800500000000" + D + "DARAdedirorereVeva" + D +
             "Norv SDK Version 1.0.x.x"},
        // flush "1", debug "4", a whole second ends in nine zeros, an empty message ends the
        // payload with the fourth delimiter
        {RuntimeTrace(TraceLevel::debug, at_ns(7000000000LL), "n", "", true),
         "1" + D + "4" + D + "7000000000" + D + "n" + D},
        // the message is carried unchanged, delimiters and newlines included
        {RuntimeTrace(TraceLevel::err, at_ns(0), "a.b-c_D9", "x" + D + "y\nz", false),
         "0" + D + "1" + D + "0" + D + "a.b-c_D9" + D + "x" + D + "y\nz"},
        // before the epoch: a signed count; an out-of-range level as its number
        {RuntimeTrace(static_cast<TraceLevel>(9), at_ns(-1500000000LL), "", "m", false),
         "0" + D + "9" + D + "-1500000000" + D + D + "m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.trace.serialize(), c.wire);
    }
}

TEST(TraceDeserialize, RoundTripsAndRejectsMalformedPayloads) {
    // The message starts with a delimiter and holds another, so reading back works only if the
    // payload is split at its first four delimiters and the remainder is taken whole.
    RuntimeTrace original(TraceLevel::warn, at_ns(-1234567890123LL), "name", D + "msg" + D + "\n",
                          true);
    RuntimeTrace back = RuntimeTrace::deserialize(original.serialize());
    EXPECT_TRUE(back.is_flush_needed());
    EXPECT_EQ(back.get_level(), TraceLevel::warn);
    EXPECT_EQ(back.get_timepoint(), original.get_timepoint());
    EXPECT_EQ(back.get_logger_name(), "name");
    EXPECT_EQ(back.get_message(), original.get_message());

    // Every entry must end in std::invalid_argument, overflow included. A std::out_of_range, as
    // std::stoll throws for 99999999999999999999, is not derived from it and would fail the check.
    // 4294967296 is 2^32, which would silently become 0 if it were narrowed to 32 bits.
    const std::string bad[] = {
        "",
        "0" + D + "3" + D + "5" + D + "name",                            // only three delimiters
        "2" + D + "3" + D + "5" + D + "n" + D + "m",                     // flush not 0/1
        "0" + D + "x" + D + "5" + D + "n" + D + "m",                     // level not a number
        "0" + D + "4294967296" + D + "5" + D + "n" + D + "m",            // level above 32 bits
        "0" + D + "3" + D + "99999999999999999999" + D + "n" + D + "m",  // time overflows
        "0" + D + "3" + D + "-" + D + "n" + D + "m",
    };
    for (const auto& payload : bad) {
        EXPECT_THROW(RuntimeTrace::deserialize(payload), std::invalid_argument);
    }
    // The smallest 64-bit time must still be accepted. Its magnitude, 9223372036854775808, is one
    // more than INT64_MAX, so reading the digits as a positive number and negating it afterwards
    // would overflow. Name and message are both empty here, which is valid.
    EXPECT_EQ(RuntimeTrace::deserialize("0" + D + "3" + D + "-9223372036854775808" + D + D)
                  .get_timepoint()
                  .time_since_epoch()
                  .count(),
              INT64_MIN);
}

TEST(BasicFormatter, PrintsUtcDateTimeWithNineFractionalDigits) {
    const struct {
        std::int64_t ns;
        TraceLevel level;
        const char* line;
    } cases[] = {
        {NOON_2024_05_01_HALF, TraceLevel::info,
         "[2024-05-01 12:00:00.500000000][DARAdedirorereVeva][INFO] Norv SDK Version 1.0.x.x\n"},
        {7000000000LL, TraceLevel::err,
         "[1970-01-01 00:00:07.000000000][DARAdedirorereVeva][ERROR] Norv SDK Version 1.0.x.x\n"},
        {1709210096000000123LL, TraceLevel::off,  // 2024-02-29, a leap day
         "[2024-02-29 12:34:56.000000123][DARAdedirorereVeva][UNKNOWN] Norv SDK Version 1.0.x.x\n"},
        {-1LL, TraceLevel::debug,
         "[1969-12-31 23:59:59.999999999][DARAdedirorereVeva][DEBUG] Norv SDK Version 1.0.x.x\n"},
    };
    // One formatter serves all cases, and their times jump back and forth, so a date kept from an
    // earlier case would show up in a later line. The -1 ns case needs rounding down: second -1
    // plus 999999999 ns, not second 0 with a negative fraction.
    BasicFormatter formatter;
    for (const auto& c : cases) {
        RuntimeTrace trace(c.level, at_ns(c.ns), "DARAdedirorereVeva", "Norv SDK Version 1.0.x.x",
                           false);
        EXPECT_EQ(formatter.format(trace), c.line);
    }
}

TEST(BasicFormatter, MessageBytesAreCarriedUnchanged) {
    RuntimeTrace trace(TraceLevel::warn, at_ns(0), "n", "a" + D + "b\nc", false);
    EXPECT_EQ(BasicFormatter().format(trace),
              "[1970-01-01 00:00:00.000000000][n][WARN] a" + D + "b\nc\n");
}

// Far east of UTC it is already mid-day when UTC passes midnight; the line must not follow.
TEST(BasicFormatter, IgnoresTheLocalTimeZoneAtMidnight) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may overwrite or release the storage that old points to. Afterwards
    // old is only compared with null.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "<+14>-14", 1);  // POSIX form: UTC+14, needs no zone files
    ::tzset();
    std::time_t midnightSeconds = 1714608000;
    std::tm local{};
    ::localtime_r(&midnightSeconds, &local);
    // 2024-05-02 00:00:00.000000001 UTC; a second later the per-thread cache must move on too.
    const std::int64_t midnight = 1714608000LL * 1000000000LL;
    // The same formatter and thread handle both records, whose whole seconds are 1714607999 and
    // 1714608000.
    BasicFormatter formatter;
    std::string before =
        formatter.format(RuntimeTrace(TraceLevel::info, at_ns(midnight - 1), "n", "m", false));
    std::string after =
        formatter.format(RuntimeTrace(TraceLevel::info, at_ns(midnight + 1), "n", "m", false));
    // The zone is restored before the checks, because a failing ASSERT leaves the test at once. An
    // unset TZ is removed again rather than set to "", since the two can select different zones.
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    // Midnight UTC is 14:00 at UTC+14. Without this check the expectations below could pass on a
    // system that never applied the zone, and would prove nothing.
    ASSERT_EQ(local.tm_hour, 14) << "the zone did not take effect";
    EXPECT_EQ(before, "[2024-05-01 23:59:59.999999999][n][INFO] m\n");
    EXPECT_EQ(after, "[2024-05-02 00:00:00.000000001][n][INFO] m\n");
}

}  // namespace
