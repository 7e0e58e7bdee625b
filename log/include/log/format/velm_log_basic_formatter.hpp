// BasicFormatter: the console line "[YYYY-MM-DD HH:MM:SS.nnnnnnnnn][name][LEVEL] message\n", UTC.
//
// Stateless, so one instance serves any number of sinks and threads. The date and time text of
// the current second is cached per thread: consecutive records mostly fall in the same second.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/detail/velm_log_utc_time.hpp"
#include "log/format/velm_log_base_formatter.hpp"

namespace Velmora::Log {

class BasicFormatter : public BaseFormatter {
  public:
    std::string format(const RuntimeTrace& trace) const override {
        const std::string& name = trace.get_logger_name();
        const std::string& level = trace.get_level_string();
        const std::string& message = trace.get_message();

        fmt::memory_buffer out;
        append_time(out, trace.get_timepoint().time_since_epoch().count());
        out.append(std::string_view("]["));
        out.append(name.data(), name.data() + name.size());
        out.append(std::string_view("]["));
        out.append(level.data(), level.data() + level.size());
        out.append(std::string_view("] "));
        out.append(message.data(), message.data() + message.size());
        out.push_back('\n');
        return std::string(out.data(), out.size());
    }

    // Appends the line's "[YYYY-MM-DD HH:MM:SS.nnnnnnnnn" (UTC) for a time in nanoseconds since
    // the epoch, to a std::string or an fmt::memory_buffer: for writers that build many lines
    // into one buffer of their own.
    template <class Buffer>
    static void append_time(Buffer& out, std::int64_t epochNs) {
        std::int64_t seconds = 0;
        std::uint32_t subsec = 0;
        detail::split_epoch_ns(epochNs, seconds, subsec);
        const SecondText& prefix = second_text_(seconds);
        char fraction[10];
        fraction[0] = '.';
        for (int i = 9; i >= 1; --i) {
            fraction[i] = static_cast<char>('0' + subsec % 10);
            subsec /= 10;
        }
        out.append(prefix.text, prefix.text + prefix.size);
        out.append(fraction, fraction + sizeof fraction);
    }

  private:
    // "[YYYY-MM-DD HH:MM:SS" of one second; a year beyond four digits just widens the field.
    struct SecondText {
        std::int64_t seconds = 0;
        bool valid = false;
        std::size_t size = 0;
        char text[48] = {};
    };

    static const SecondText& second_text_(std::int64_t seconds) {
        thread_local SecondText cache;
        if (!cache.valid || cache.seconds != seconds) {
            const detail::UtcDateTime t = detail::utc_from_epoch_seconds(seconds);
            auto result = fmt::format_to_n(cache.text, sizeof(cache.text),
                                           "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month,
                                           t.day, t.hour, t.minute, t.second);
            cache.size = result.size < sizeof(cache.text) ? result.size : sizeof(cache.text);
            cache.seconds = seconds;
            cache.valid = true;
        }
        return cache;
    }
};

}  // namespace Velmora::Log
