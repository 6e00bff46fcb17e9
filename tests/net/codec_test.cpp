#include <gtest/gtest.h>

#include <string>

#include "net/base64.hpp"
#include "net/form_urlencoded.hpp"
#include "net/hex.hpp"
#include "net/percent.hpp"

namespace velder::net {
namespace {

TEST(Base64, EncodesRfc4648VectorsInEveryVariant) {
  struct Case {
    const char* plain;
    const char* standard;
  };
  const Case cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.standard);
    EXPECT_EQ(base64_decode(c.standard), c.plain);
    std::string unpadded = c.standard;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_encode(std::string_view(c.plain), Base64Variant::UrlSafeNoPad), unpadded);
    EXPECT_EQ(base64_decode(unpadded, Base64Variant::UrlSafeNoPad), c.plain);
    EXPECT_EQ(base64_decode(unpadded, Base64Variant::StandardNoPad), c.plain);
  }
  const std::string high = "\xFB\xFF\xBF";
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_encode(high, Base64Variant::UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode(std::string_view("\xFB\xFF"), Base64Variant::UrlSafe), "-_8=");
  EXPECT_EQ(base64_decode("-_-_", Base64Variant::UrlSafeNoPad), high);
}

TEST(Base64, StrictDecodingRefusesLooseInput) {
  using K = Base64Error::Kind;
  struct Case {
    std::string_view text;
    Base64Variant variant;
    K kind;
    std::size_t offset;
  };
  const Case cases[] = {
      {"Zg", Base64Variant::Standard, K::InvalidPadding, 2},        // padding required
      {"Zg=", Base64Variant::Standard, K::InvalidPadding, 3},
      {"Zg===", Base64Variant::Standard, K::InvalidPadding, 4},
      {"Zm9v=", Base64Variant::Standard, K::InvalidPadding, 4},
      {"Zm=v", Base64Variant::Standard, K::InvalidPadding, 2},      // "=" inside
      {"Zg==", Base64Variant::UrlSafeNoPad, K::InvalidPadding, 2},  // no padding allowed
      {"Zh==", Base64Variant::Standard, K::TrailingBits, 1},        // non-zero unused bits
      {"Zm9=", Base64Variant::Standard, K::TrailingBits, 2},
      {"Zh", Base64Variant::UrlSafeNoPad, K::TrailingBits, 1},
      {"Z===", Base64Variant::Standard, K::InvalidLength, 4},
      {"Zm9vY", Base64Variant::UrlSafeNoPad, K::InvalidLength, 5},
      {"Zm9v YmFy", Base64Variant::Standard, K::InvalidCharacter, 4},
      {"Zm9vYmFy\n", Base64Variant::Standard, K::InvalidCharacter, 8},
      {"-_8=", Base64Variant::Standard, K::InvalidCharacter, 0},
      {"+/8=", Base64Variant::UrlSafe, K::InvalidCharacter, 0},
      {std::string_view("Zm9v\0", 5), Base64Variant::Standard, K::InvalidCharacter, 4},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text, c.variant);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), (Base64Error{c.kind, c.offset})) << c.text;
  }
  EXPECT_EQ(base64_decode("a b=").error().message(), "invalid base64 character at offset 1");
}

TEST(Hex, RoundTripAndStrictDecoding) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string lower = hex_encode(all);
  EXPECT_EQ(lower.substr(0, 8), "00010203");
  EXPECT_EQ(lower.substr(lower.size() - 4), "feff");
  EXPECT_EQ(hex_encode(std::string_view("\xAB\xCD"), HexCase::Upper), "ABCD");
  EXPECT_EQ(hex_decode(lower), all);
  EXPECT_EQ(hex_decode(hex_encode(all, HexCase::Upper)), all);
  EXPECT_EQ(hex_decode("aBcD"), std::string("\xAB\xCD"));
  EXPECT_EQ(hex_decode("abc").error(), (HexError{HexError::Kind::OddLength, 3}));
  EXPECT_EQ(hex_decode("0g").error(), (HexError{HexError::Kind::InvalidCharacter, 1}));
  EXPECT_EQ(hex_decode(" 00").error(), (HexError{HexError::Kind::InvalidCharacter, 0}));
}

TEST(PercentEncoding, SetsAndDecoding) {
  EXPECT_EQ(percent_encode("a b/~\xC3\xA9", kRfc3986UnreservedSet), "a%20b%2F~%C3%A9");
  EXPECT_EQ(percent_encode("a b/~'@", kPathSet), "a%20b/~'@");
  EXPECT_EQ(percent_encode("a:b@c", kUserinfoSet), "a%3Ab%40c");
  EXPECT_EQ(percent_encode("a&b+c", kComponentSet), "a%26b%2Bc");
  EXPECT_EQ(percent_decode("%41%4a%4A%2%zz%"), "AJJ%2%zz%");
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82" "c\xF0\x9F\x98\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate: one per byte
}

TEST(FormUrlencoded, SerializeAndParse) {
  const FormPairs pairs = {{"n m", "v/w+x"}, {"*-._", "\xC3\xA9~"}, {"", ""}};
  const std::string text = form_urlencoded_serialize(pairs);
  EXPECT_EQ(text, "n+m=v%2Fw%2Bx&*-._=%C3%A9%7E&=");
  EXPECT_EQ(form_urlencoded_parse("n+m=v%2Fw%2Bx&*-._=%C3%A9%7E"), (FormPairs{pairs[0], pairs[1]}));
  EXPECT_EQ(form_urlencoded_parse("a=b=c&&=&x"), (FormPairs{{"a", "b=c"}, {"", ""}, {"x", ""}}));
}

}  // namespace
}  // namespace velder::net
