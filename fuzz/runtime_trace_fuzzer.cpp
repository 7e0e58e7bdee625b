// Fuzzes the log record's wire form, which the log daemon reads from a queue that any process of
// the device may write. Input, two ways:
// 1. as a received payload: RuntimeTrace::deserialize, then the console line the daemon prints;
// 2. as the makings of a record (flush, level, time, name, message): serialize, deserialize.
//
// Properties: deserialize either throws std::invalid_argument or returns the record the payload
// spells (flush "0"/"1", decimal level and time that fit, name up to the fourth 0x1D, message all
// the rest), and that record survives serialize -> deserialize unchanged; every record does; the
// console line of any record is "[date time.nnnnnnnnn][name][LEVEL] message\n" with the UTC date
// of its time point.
#include <charconv>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "log/format/velm_log_basic_formatter.hpp"
#include "log/model/velm_log_runtime_trace.hpp"
#include "support/fuzz_check.hpp"

namespace {

using Velmora::Log::BasicFormatter;
using Velmora::Log::RuntimeTrace;
using Velmora::Log::TraceLevel;
constexpr char DELIM = 0x1D;

bool same(const RuntimeTrace& a, const RuntimeTrace& b) {
    return a.is_flush_needed() == b.is_flush_needed() && a.get_level() == b.get_level() &&
           a.get_timepoint() == b.get_timepoint() && a.get_logger_name() == b.get_logger_name() &&
           a.get_message() == b.get_message();
}

void check_round_trip(const RuntimeTrace& trace) {
    const std::string wire = trace.serialize();
    const RuntimeTrace back = RuntimeTrace::deserialize(wire);  // must not throw
    VELM_FUZZ_CHECK(same(trace, back));
    VELM_FUZZ_CHECK(back.serialize() == wire);
}

void check_console_line(const RuntimeTrace& trace) {
    const std::string line = BasicFormatter().format(trace);
    const std::string tail = "][" + trace.get_logger_name() + "][" + trace.get_level_string() +
                             "] " + trace.get_message() + "\n";
    VELM_FUZZ_CHECK(line.size() > tail.size() && line[0] == '[');
    VELM_FUZZ_CHECK(line.compare(line.size() - tail.size(), tail.size(), tail) == 0);

    const std::int64_t ns = trace.get_timepoint().time_since_epoch().count();
    std::int64_t seconds = ns / 1000000000;
    std::int64_t subsec = ns % 1000000000;
    if (subsec < 0) {
        subsec += 1000000000;
        seconds -= 1;
    }
    // The C library's UTC calendar as the reference, where its year field cannot overflow.
    std::tm utc{};
    const std::time_t t = static_cast<std::time_t>(seconds);
    if (seconds > -(std::int64_t{1} << 50) && seconds < (std::int64_t{1} << 50) &&
        gmtime_r(&t, &utc) != nullptr) {
        char head[96];
        std::snprintf(head, sizeof head, "[%04" PRId64 "-%02d-%02d %02d:%02d:%02d.%09" PRId64 "]",
                      static_cast<std::int64_t>(utc.tm_year) + 1900, utc.tm_mon + 1, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec, subsec);
        VELM_FUZZ_CHECK(line.compare(0, std::strlen(head), head) == 0);
    }
}

// What the payload's fields say, read independently of the library.
void check_accepted(const std::string& payload, const RuntimeTrace& trace) {
    std::size_t cut[4];
    std::size_t from = 0;
    for (std::size_t& c : cut) {
        c = payload.find(DELIM, from);
        VELM_FUZZ_CHECK(c != std::string::npos);
        from = c + 1;
    }
    const std::string flush = payload.substr(0, cut[0]);
    const std::string level = payload.substr(cut[0] + 1, cut[1] - cut[0] - 1);
    const std::string time = payload.substr(cut[1] + 1, cut[2] - cut[1] - 1);
    VELM_FUZZ_CHECK(flush == (trace.is_flush_needed() ? "1" : "0"));
    std::uint64_t levelValue = 0;
    auto r = std::from_chars(level.data(), level.data() + level.size(), levelValue);
    VELM_FUZZ_CHECK(r.ec == std::errc() && r.ptr == level.data() + level.size());
    VELM_FUZZ_CHECK(levelValue == static_cast<std::uint32_t>(trace.get_level()));
    std::int64_t ns = 0;
    r = std::from_chars(time.data(), time.data() + time.size(), ns);
    VELM_FUZZ_CHECK(r.ec == std::errc() && r.ptr == time.data() + time.size());
    VELM_FUZZ_CHECK(ns == trace.get_timepoint().time_since_epoch().count());
    VELM_FUZZ_CHECK(trace.get_logger_name() == payload.substr(cut[2] + 1, cut[3] - cut[2] - 1));
    VELM_FUZZ_CHECK(trace.get_message() == payload.substr(cut[3] + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);

    // 1. A received payload.
    bool accepted = false;
    try {
        const RuntimeTrace trace = RuntimeTrace::deserialize(payload);
        accepted = true;
        check_accepted(payload, trace);
        check_round_trip(trace);
        check_console_line(trace);
    } catch (const std::invalid_argument&) {
        VELM_FUZZ_CHECK(!accepted);  // only deserialize may refuse
    }

    // 2. A record made from the input: flush, 4 level bytes, 8 time bytes, name length, rest.
    if (size < 14) {
        return 0;
    }
    std::uint32_t level = 0;
    std::int64_t ns = 0;
    std::memcpy(&level, data + 1, sizeof level);
    std::memcpy(&ns, data + 5, sizeof ns);
    const std::size_t rest = size - 14;
    const std::size_t nameLen = data[13] % (rest + 1);
    std::string name(reinterpret_cast<const char*>(data + 14), nameLen);
    for (char& c : name) {
        if (c == DELIM) {
            c = '_';  // logger names never hold the delimiter (they are checked at creation)
        }
    }
    const RuntimeTrace made(
        static_cast<TraceLevel>(level),
        RuntimeTrace::TimePoint(RuntimeTrace::TimePoint::duration(ns)), std::move(name),
        std::string(reinterpret_cast<const char*>(data + 14 + nameLen), rest - nameLen),
        (data[0] & 1) != 0);
    check_round_trip(made);
    check_console_line(made);
    return 0;
}
