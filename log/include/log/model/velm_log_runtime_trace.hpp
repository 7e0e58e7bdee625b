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
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/model/velm_log_runtime_trace_level.hpp"

namespace Velmora::Log {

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

    // The fields of a serialised record, pointing into the payload they were read from.
    struct Fields {
        bool needFlush = false;
        TraceLevel level = TraceLevel::unknown;
        std::int64_t ns = 0;
        std::string_view loggerName;
        std::string_view message;
    };

    // Reads exactly the form serialize() writes without copying anything; on anything else
    // returns the reason, and nullptr on success. For readers that go through many payloads.
    static const char* parse(std::string_view payload, Fields& out) {
        std::string_view fields[4];
        std::size_t pos = 0;
        for (std::string_view& field : fields) {
            const std::size_t end = payload.find(SERIAL_DELIM, pos);
            if (end == std::string_view::npos) {
                return "Serialised trace has too few fields";
            }
            field = payload.substr(pos, end - pos);
            pos = end + 1;
        }
        const std::string_view flush = fields[0];
        if (flush != "0" && flush != "1") {
            return "Serialised trace has a bad flush field";
        }
        std::uint64_t levelValue = 0;
        if (!parse_unsigned_(fields[1], std::numeric_limits<std::uint32_t>::max(), levelValue)) {
            return "Serialised trace has a bad level field";
        }
        std::string_view time = fields[2];
        const bool negative = !time.empty() && time[0] == '-';
        if (negative) {
            time.remove_prefix(1);
        }
        std::uint64_t magnitude = 0;
        const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
            (negative ? 1 : 0);
        if (!parse_unsigned_(time, limit, magnitude)) {
            return "Serialised trace has a bad time field";
        }
        out.needFlush = flush == "1";
        out.level = static_cast<TraceLevel>(levelValue);
        out.ns = negative ? static_cast<std::int64_t>(0 - magnitude)
                          : static_cast<std::int64_t>(magnitude);
        out.loggerName = fields[3];
        out.message = payload.substr(pos);
        return nullptr;
    }

    // Reads exactly the form serialize() writes; throws std::invalid_argument on anything else.
    static RuntimeTrace deserialize(const std::string& payload) {
        Fields f;
        if (const char* why = parse(payload, f)) {
            throw std::invalid_argument(why);
        }
        return RuntimeTrace(f.level,
                            TimePoint(std::chrono::duration<std::int64_t, std::nano>(f.ns)),
                            std::string(f.loggerName), std::string(f.message), f.needFlush);
    }

  private:
    static constexpr char SERIAL_DELIM = 0x1D;

    static bool parse_unsigned_(std::string_view text, std::uint64_t limit, std::uint64_t& out) {
        if (text.empty() || text.size() > 20) {
            return false;
        }
        std::uint64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') {
                return false;
            }
            std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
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
