// Which bytes a field name and a field value may hold: checked on every head
// written, so a byte let through could split a message.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "http/fields.hpp"

namespace velder::http {
namespace {

bool tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every byte, at every place of a value long enough to be checked in whole
// words and in a tail, and of a name checked in steps and a tail.
TEST(Fields, EveryByteIsJudgedWhereverItStands) {
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        const bool value_ok = c == '\t' || (c >= 0x20 && c != 0x7F);
        for (std::size_t at = 0; at < 19; ++at) {
            std::string value(19, 'v');
            value[at] = static_cast<char>(c);
            ASSERT_EQ(is_valid_field_value(value), value_ok) << "byte " << b << " at " << at;
        }
        // Names are checked four bytes a step, then a tail; from eight
        // bytes on, those of only letters, digits and '-' in two overlapping
        // words or sixteen bytes a step first.
        for (const std::string_view usual :
             {"x-abcde", "x-Abc09z", "x-Abcd-Ef-z", "x-Abcd-Ef-z01234", "x-Abcd-Ef-z-0123-56"}) {
            for (std::size_t at = 0; at < usual.size(); ++at) {
                std::string name(usual);
                name[at] = static_cast<char>(c);
                ASSERT_EQ(is_valid_field_name(name), tchar(c)) << "byte " << b << " at " << at << " of " << usual;
            }
        }
    }
    EXPECT_TRUE(is_valid_field_value(""));
    EXPECT_FALSE(is_valid_field_name(""));
}

// Names are compared eight bytes at a time: every pair of bytes, at every
// place of names of one to three bytes (gathered in a word), four to seven
// (two overlapping halves), whole words long and with a tail that overlaps
// the last word, agrees with a comparison byte by byte.
TEST(Fields, NamesCompareAsciiCaseInsensitivelyWhereverTheBytesStand) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : int{c}; };
    for (const std::size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u}) {
        for (std::size_t at = 0; at < size; ++at) {
            std::string a(size, 'K');
            std::string b(size, 'k');
            for (int x = 0; x < 256; ++x) {
                for (int y = 0; y < 256; ++y) {
                    a[at] = static_cast<char>(x);
                    b[at] = static_cast<char>(y);
                    const bool expected = lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
                    if (field_name_equals(a, b) != expected) {
                        FAIL() << "bytes " << x << " and " << y << " at " << at << " of " << size;
                    }
                }
            }
        }
    }
    EXPECT_FALSE(field_name_equals("connection", "connectio"));
    EXPECT_TRUE(field_name_equals("", ""));
}

TEST(Fields, ListItemsAreFoundAcrossFieldsWhateverTheirCaseAndBlanks) {
    const HeaderList fields{{"Connection", "keep-alive , Upgrade"}, {"connection", "\tCLOSE\t"}, {"Other", "close"}};
    EXPECT_TRUE(list_has(fields, "connection", "close"));
    EXPECT_TRUE(list_has(fields, "CONNECTION", "upgrade"));
    EXPECT_FALSE(list_has(fields, "connection", "keep"));
    EXPECT_FALSE(list_has(fields, "transfer-encoding", "close"));
    const std::vector<std::string_view> items{"keep-alive", "Upgrade", "CLOSE"};
    EXPECT_EQ(list_items(fields, "connection"), items);
}

// A writer skips the checks of the first known_valid() fields: only fields a
// parser added, and only while nothing could have changed them.
TEST(Fields, FieldsAParserAddedStayTrustedOnlyWhileUnchanged) {
    HeaderList fields;
    fields.append_parsed("A", "1");
    fields.append_parsed("B", "2");
    fields.append_parsed("C", "3");
    EXPECT_EQ(fields.known_valid(), 3u);
    fields.append("X", "added");
    EXPECT_EQ(fields.known_valid(), 3u);
    // Removal keeps the parsed fields that stay in front, in order.
    EXPECT_EQ(fields.remove_if([](const Header& h) { return h.name == "B"; }), 1u);
    EXPECT_EQ(fields.known_valid(), 2u);
    fields.set("a", "set");  // the parsed A goes, the new one is last
    EXPECT_EQ(fields.known_valid(), 1u);
    const HeaderList expected{{"C", "3"}, {"X", "added"}, {"a", "set"}};
    EXPECT_EQ(fields, expected);  // lists compare by their fields alone
    EXPECT_EQ(std::as_const(fields).begin()->name, "C");
    const HeaderList copy = fields;
    EXPECT_EQ(copy.known_valid(), 1u);
    // A parsed field after one that was not is not trusted.
    fields.append_parsed("D", "4");
    EXPECT_EQ(fields.known_valid(), 1u);
    // Any field reached for change may be changed.
    fields.begin()->value = "\r\n";
    EXPECT_EQ(fields.known_valid(), 0u);
}

}  // namespace
}  // namespace velder::http
