// RuntimeTrace: one immutable log record, and its serialised form for the log daemon's queue.
//
// Wire form: five fields separated by single 0x1D bytes, no header, no terminator:
//   flush ("0"/"1") | level (unsigned decimal) | ns since epoch (signed decimal) | name | message
// The message is last and may contain any byte, the delimiter included.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/model/velm_log_runtime_trace_level.hpp"

namespace Velmora::Log {

// Holds one log record and converts it to and from a single byte string. serialize() writes the
// four short fields, each followed by a delimiter, and then the raw message; deserialize() cuts at
// the first four delimiters and takes the rest as the message, so the message needs no escaping.
// Numbers from the payload are range-checked by parse_unsigned_() before they become a level or a
// time. There are no setters, so a record keeps its content once constructed unless it is assigned
// to or moved from.
class RuntimeTrace {
  public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock,
                                              std::chrono::duration<std::int64_t, std::nano>>;

    RuntimeTrace(TraceLevel level, TimePoint timepoint, std::string loggerName, std::string message,
                 bool needFlush)
        : mNeedFlush(needFlush),
          mLevel(level),
          mTimepoint(timepoint),
          mLoggerName(std::move(loggerName)),
          mMessage(std::move(message)) {}

    bool is_flush_needed() const { return mNeedFlush; }
    TraceLevel get_level() const { return mLevel; }
    const std::string& get_level_string() const { return to_string_ref(mLevel); }
    TimePoint get_timepoint() const { return mTimepoint; }
    // This and get_message() return references into the record, so they must not outlive it.
    const std::string& get_logger_name() const { return mLoggerName; }
    const std::string& get_message() const { return mMessage; }

    std::string serialize() const {
        // fmt's integer output is locale-independent, as the wire form needs.
        fmt::memory_buffer out;
        out.push_back(mNeedFlush ? '1' : '0');
        out.push_back(SERIAL_DELIM);
        // Cast to a number because the wire carries the level's value, not its name; deserialize()
        // applies the same 32-bit range.
        fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint32_t>(mLevel));
        out.push_back(SERIAL_DELIM);
        fmt::format_to(std::back_inserter(out), "{}", mTimepoint.time_since_epoch().count());
        out.push_back(SERIAL_DELIM);
        out.append(mLoggerName.data(), mLoggerName.data() + mLoggerName.size());
        out.push_back(SERIAL_DELIM);
        out.append(mMessage.data(), mMessage.data() + mMessage.size());
        // Built from pointer and size, so NUL bytes in the message survive.
        return std::string(out.data(), out.size());
    }

    // Reads exactly the form serialize() writes; throws std::invalid_argument on anything else.
    static RuntimeTrace deserialize(const std::string& payload) {
        std::size_t pos = 0;
        // Each call consumes one field and moves pos past its delimiter, so the four calls below
        // must stay in wire order. The message is not read this way, as no delimiter follows it.
        auto next_field = [&payload, &pos]() {
            std::size_t end = payload.find(SERIAL_DELIM, pos);
            if (end == std::string::npos) {
                throw std::invalid_argument("Serialised trace has too few fields");
            }
            std::string field = payload.substr(pos, end - pos);
            pos = end + 1;
            return field;
        };
        std::string flush = next_field();
        std::string level = next_field();
        std::string time = next_field();
        std::string name = next_field();
        if (flush != "0" && flush != "1") {
            throw std::invalid_argument("Serialised trace has a bad flush field");
        }
        std::uint64_t levelValue = 0;
        // The check covers the 32-bit range, not the set of named levels.
        if (!parse_unsigned_(level, std::numeric_limits<std::uint32_t>::max(), levelValue)) {
            throw std::invalid_argument("Serialised trace has a bad level field");
        }
        bool negative = !time.empty() && time[0] == '-';
        std::uint64_t magnitude = 0;
        // A negative time may reach 2^63, one more than the positive maximum, so that the smallest
        // 64-bit value also survives a round trip.
        std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                              (negative ? 1 : 0);
        // A lone "-" leaves an empty string here, which parse_unsigned_() rejects.
        if (!parse_unsigned_(negative ? time.substr(1) : time, limit, magnitude)) {
            throw std::invalid_argument("Serialised trace has a bad time field");
        }
        // The negation is done in unsigned arithmetic, where it wraps: 5 becomes 2^64 - 5, which
        // converts to -5. Negating after the conversion would overflow for a magnitude of 2^63.
        std::int64_t ns = negative ? static_cast<std::int64_t>(0 - magnitude)
                                   : static_cast<std::int64_t>(magnitude);
        // With an empty message pos equals the payload size, for which substr() returns an empty
        // string instead of throwing.
        return RuntimeTrace(static_cast<TraceLevel>(levelValue),
                            TimePoint(std::chrono::duration<std::int64_t, std::nano>(ns)),
                            std::move(name), payload.substr(pos), flush == "1");
    }

  private:
    static constexpr char SERIAL_DELIM = 0x1D;

    // Accepts digits only, without sign or spaces, and writes out only on success. The limit must
    // be at least 9, or limit - digit could wrap.
    static bool parse_unsigned_(const std::string& text, std::uint64_t limit, std::uint64_t& out) {
        if (text.empty() || text.size() > 20) {
            return false;
        }
        std::uint64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') {
                return false;
            }
            std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so value never overflows. With limit 4294967295 and value
            // 429496729, digit 5 passes since 4294967290 / 10 is 429496729, while digit 6 gives
            // 429496728 and is refused.
            if (value > (limit - digit) / 10) {
                return false;
            }
            value = value * 10 + digit;
        }
        out = value;
        return true;
    }

    bool mNeedFlush;
    TraceLevel mLevel;
    TimePoint mTimepoint;
    std::string mLoggerName;
    std::string mMessage;
};

}  // namespace Velmora::Log
