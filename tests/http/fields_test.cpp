// Which bytes a field name and a field value may hold: checked on every head
// written, so a byte let through could split a message.
#include <gtest/gtest.h>

#include <string>

#include "http/fields.hpp"

namespace velder::http {
namespace {

bool tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every byte, at every place of a value long enough to be checked in whole
// words and in a tail.
TEST(Fields, EveryByteIsJudgedWhereverItStands) {
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        const bool value_ok = c == '\t' || (c >= 0x20 && c != 0x7F);
        for (std::size_t at = 0; at < 19; ++at) {
            std::string value(19, 'v');
            value[at] = static_cast<char>(c);
            ASSERT_EQ(is_valid_field_value(value), value_ok) << "byte " << b << " at " << at;
        }
        const std::string name = std::string("x-") + static_cast<char>(c) + "y";
        ASSERT_EQ(is_valid_field_name(name), tchar(c)) << "byte " << b;
    }
    EXPECT_TRUE(is_valid_field_value(""));
    EXPECT_FALSE(is_valid_field_name(""));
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

}  // namespace
}  // namespace velder::http
