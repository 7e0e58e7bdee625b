// velm-logd's output lines: control characters escaped so that one record is one line, and the
// escaping undoable (velm_logd_lines.hpp).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "velm_logd_lines.hpp"

namespace {

using Velmora::Log::RuntimeTrace;
using Velmora::Log::TraceLevel;

std::string escaped(std::string_view text) {
    std::string out = "kept|";  // what the buffer held before stays
    velm_logd::append_escaped(out, text);
    return out.substr(5);
}

TEST(LogdLines, ControlCharactersAndBackslashAreEscaped) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "device 00:11 joined", "device 00:11 joined"},
        {"empty", "", ""},
        {"a newline that would forge a line", "ok\n[2024-05-01 00:00:00.0][root][ERROR] forged",
         "ok\\n[2024-05-01 00:00:00.0][root][ERROR] forged"},
        {"tab", "a\tb", "a\\tb"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"the serial delimiter",
         "a\x1d"
         "b",
         "a\\x1db"},
        {"the last control character below space", "\x1f", "\\x1f"},
        {"DEL", "\x7f", "\\x7f"},
        {"escape sequence of a terminal", "\x1b[31mred", "\\x1b[31mred"},
        {"a backslash", "C:\\dir", "C:\\\\dir"},
        {"a backslash and n is not a newline", "\\n", "\\\\n"},
        {"UTF-8 as sent", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"runs of escapes at both ends", "\n\n x \t", "\\n\\n x \\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escaped(c.in), c.out);
    }
}

// Every byte alone gives a different text, none with a line end or another control character:
// a reader can tell every message apart and undo the escaping.
TEST(LogdLines, EveryByteHasAnUnambiguousPrintableForm) {
    std::set<std::string> seen;
    for (int b = 0; b < 256; ++b) {
        const std::string text = escaped(std::string(1, static_cast<char>(b)));
        for (unsigned char c : text) {
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << b << " gives " << text;
        }
        EXPECT_TRUE(seen.insert(text).second) << "byte " << b << " gives " << text;
    }
    // And so does it inside a longer text, where eight bytes are looked at a time: each byte at
    // each place of a word, the words before and after it free of escapes.
    for (int b = 0; b < 256; ++b) {
        for (std::size_t at : {8u, 13u, 15u}) {
            std::string text(24, 'a');
            text[at] = static_cast<char>(b);
            const std::string alone = escaped(std::string(1, static_cast<char>(b)));
            EXPECT_EQ(escaped(text), std::string(at, 'a') + alone + std::string(23 - at, 'a'))
                << "byte " << b << " at " << at;
        }
    }
    // Two bytes that could read as one escape: backslash then x41 is not the escape of 'A'.
    EXPECT_NE(escaped("\\x41"), escaped("A"));
}

TEST(LogdLines, LineOfARecordReadInPlace) {
    const std::string D(1, '\x1d');
    // Another writer than the library may send a name with a line end too.
    const std::string payload = "0" + D + "2" + D + "1714564800500000000" + D + "Svc\nX" + D +
                                "first\nsecond" + D + "third";
    RuntimeTrace::Fields record;
    ASSERT_EQ(RuntimeTrace::parse(payload, record), nullptr);
    std::string out = "[earlier line]\n";
    velm_logd::append_line(out, record);
    EXPECT_EQ(out,
              "[earlier line]\n[2024-05-01 12:00:00.500000000][Svc\\nX][WARN] "
              "first\\nsecond\\x1dthird\n");
}

}  // namespace
