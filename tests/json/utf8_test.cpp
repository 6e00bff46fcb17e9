#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/utf8.hpp"

namespace velder::json::test {
namespace {

TEST(Utf8, SequenceLengthAndValidity) {
    struct Case {
        const char* what;
        std::string_view bytes;
        std::size_t length;  // of the sequence at the start
        bool valid;          // the whole text
    };
    const Case cases[] = {
        {"empty", "", 0, true},
        {"ascii", "A", 1, true},
        {"last one-byte", "\x7F", 1, true},
        {"first two-byte", "\xC2\x80", 2, true},
        {"last two-byte", "\xDF\xBF", 2, true},
        {"overlong two-byte", "\xC0\xAF", 0, false},
        {"overlong two-byte C1", "\xC1\xBF", 0, false},
        {"first three-byte", "\xE0\xA0\x80", 3, true},
        {"overlong three-byte", "\xE0\x9F\xBF", 0, false},
        {"just below the surrogates", "\xED\x9F\xBF", 3, true},
        {"high surrogate", "\xED\xA0\x80", 0, false},
        {"low surrogate", "\xED\xBF\xBF", 0, false},
        {"last three-byte", "\xEF\xBF\xBF", 3, true},
        {"first four-byte", "\xF0\x90\x80\x80", 4, true},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, false},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, false},
        {"lead F5", "\xF5\x80\x80\x80", 0, false},
        {"lead FF", "\xFF", 0, false},
        {"lone continuation", "\x80", 0, false},
        {"cut off", "\xE2\x82", 0, false},
        {"second byte not a continuation", "\xE2\x28\xA1", 0, false},
        {"fourth byte not a continuation", "\xF0\x9F\x98\x41", 0, false},
        {"only the first sequence counts", "\xC3\xA9z", 2, true},
        {"bad byte after good ones", "ok \xC3\xA9 \xC3", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_sequence_length(c.bytes), c.length) << c.what;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
    }
}

TEST(Utf8, AppendsEachLengthAtItsBoundaries) {
    struct Case {
        char32_t code_point;
        std::string_view bytes;
    };
    const Case cases[] = {
        {0x00, std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        append_utf8(out, c.code_point);
        EXPECT_EQ(out.substr(1), c.bytes) << std::hex << static_cast<unsigned>(c.code_point);
        EXPECT_EQ(utf8_sequence_length(out.substr(1)), c.bytes.size());
    }
}

// Each ill-formed part becomes one U+FFFD: its longest prefix that could
// still begin a sequence, so a cut-off sequence is one replacement and a
// byte that can begin none is one each (Unicode's recommended practice,
// which WHATWG decoders follow too).
TEST(Utf8, IllFormedPartsBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string_view in;
        std::string out;
    };
    const Case cases[] = {
        {"valid text unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"firmware filler", "\xFF\xFF", r + r},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"cut off at the end", "ab\xE2\x82", "ab" + r},
        {"cut off before ASCII", "\xE2\x82z", r + "z"},
        {"cut off before another lead", "\xF0\x9F\x98\xC3\xA9", r + "\xC3\xA9"},
        {"overlong lead C0", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"NUL and controls kept", std::string_view("a\0\x01", 3), std::string("a\0\x01", 3)},
    };
    for (const auto& c : cases) {
        const std::string out = to_valid_utf8(c.in);
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_TRUE(is_valid_utf8(out)) << c.what;
    }
}

}  // namespace
}  // namespace velder::json::test
