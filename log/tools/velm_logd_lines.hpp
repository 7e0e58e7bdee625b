// velm-logd's output lines: one received record, read in place from the receive buffer, appended
// as one console line to a buffer the caller reuses, so a record costs no allocation.
//
// One record is one line, whatever its message holds: in the logger name and the message, a
// backslash is written as \\, a newline as \n, a tab as \t, and every other control character
// (0x00-0x1F, 0x7F) as \xHH with two lower-case hex digits. Every other byte, UTF-8 included, is
// written as received. A reader undoes this by reading \\, \n, \t and \xHH back; a backslash in
// the output is always the start of one of these. The journal gets the message as it was sent.
//
// Single-threaded: the daemon's receive loop owns its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "log/format/velm_log_basic_formatter.hpp"
#include "log/model/velm_log_runtime_trace.hpp"

namespace velm_logd {

inline bool needs_escape(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '\\';
}

// The first position at or after `i` whose byte needs an escape, else the size. Messages mostly
// need none, so eight bytes are tested at a time: a word with a byte below 0x20, or equal to 0x7f
// or the backslash, is then looked at byte by byte.
inline std::size_t next_escape(std::string_view text, std::size_t i) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    // High bit set in some byte when a byte of v is below n (n <= 128); exact for "any byte".
    auto below = [](std::uint64_t v, std::uint64_t n) { return (v - ONES * n) & ~v & HIGHS; };
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x = 0;
        std::memcpy(&x, text.data() + i, sizeof x);
        if ((below(x, 0x20) | below(x ^ (ONES * 0x7f), 1) | below(x ^ (ONES * '\\'), 1)) != 0) {
            break;
        }
    }
    for (; i < text.size(); ++i) {
        if (needs_escape(static_cast<unsigned char>(text[i]))) {
            return i;
        }
    }
    return i;
}

// Appends `text` with the escapes above.
inline void append_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes not yet appended
    for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, run)) {
        const auto c = static_cast<unsigned char>(text[i]);
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            default: {
                const char hex[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xf]};
                out.append(hex, sizeof hex);
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
}

// Appends the console line of a record: "[date time][name][LEVEL] message\n", as the loggers'
// console sink prints it, with the escapes above.
inline void append_line(std::string& out, const Velmora::Log::RuntimeTrace::Fields& record) {
    Velmora::Log::BasicFormatter::append_time(out, record.ns);
    out.append("][", 2);
    append_escaped(out, record.loggerName);
    out.append("][", 2);
    out.append(Velmora::Log::to_string_ref(record.level));
    out.append("] ", 2);
    append_escaped(out, record.message);
    out.push_back('\n');
}

}  // namespace velm_logd
