#include "net/host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "net/url.hpp"

namespace velder::net {
namespace {

TEST(ParseHost, KindsAndTexts) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* text;
    const char* serialized;
  };
  const Case cases[] = {
      {"10.0.0.1", HostKind::Ipv4, "10.0.0.1", "10.0.0.1"},
      {"0x0A.0.1", HostKind::Ipv4, "10.0.0.1", "10.0.0.1"},
      {"[::1]", HostKind::Ipv6, "::1", "[::1]"},
      {"[::FFFF:10.0.0.1]", HostKind::Ipv6, "::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
      {"Login.Example.COM", HostKind::Domain, "login.example.com", "login.example.com"},
      {"M\xC3\x9C" "NCHEN.de", HostKind::Domain, "xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"fa\xC3\x9F.de", HostKind::Domain, "xn--fa-hia.de", "xn--fa-hia.de"},  // non-transitional: sharp s kept
      {"\xEF\xBC\xA1.com", HostKind::Domain, "a.com", "a.com"},                 // full-width A mapped
  };
  for (const auto& c : cases) {
    const auto host = parse_host(c.input);
    ASSERT_TRUE(host) << c.input << " -> " << to_string(host.error());
    EXPECT_EQ(host->kind(), c.kind) << c.input;
    EXPECT_EQ(host->text(), c.text) << c.input;
    EXPECT_EQ(host->serialize(), c.serialized) << c.input;
  }
  EXPECT_EQ(parse_host("10.0.0.1")->ipv4_address(), (Ipv4Address{10, 0, 0, 1}));
  EXPECT_EQ(parse_host("[::1]")->ipv6_address(), (Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(parse_host("10.0.0.1")->kind_name(), "Ipv4");
  EXPECT_EQ(parse_host("[::1]")->kind_name(), "Ipv6");
  EXPECT_EQ(parse_host("a.b")->kind_name(), "Domain");
}

TEST(ParseHost, Failures) {
  struct Case {
    const char* input;
    UrlError error;
  };
  const Case cases[] = {
      {"https://issuer.example", UrlError::IdnaError},
      {"issuer.example:443", UrlError::IdnaError},
      {"a b", UrlError::IdnaError},
      {"", UrlError::EmptyHost},
      {"1.2.3.256", UrlError::InvalidIpv4Address},
      {"1.2.3.4.5", UrlError::InvalidIpv4Address},
      {"[::1", UrlError::InvalidIpv6Address},
      {"[", UrlError::InvalidIpv6Address},
      {"[::1]x", UrlError::InvalidIpv6Address},
      {"[:1]", UrlError::InvalidIpv6Address},
      {"[1:]", UrlError::InvalidIpv6Address},
  };
  for (const auto& c : cases) {
    const auto host = parse_host(c.input);
    ASSERT_FALSE(host) << c.input << " parsed as " << host->serialize();
    EXPECT_EQ(host.error(), c.error) << c.input;
  }
}

TEST(ParseHost, OpaqueHostsOfNonSpecialSchemes) {
  const auto host = parse_host("Ex%41mple\xC3\xA9", false);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->kind(), HostKind::Opaque);
  EXPECT_EQ(host->serialize(), "Ex%41mple%C3%A9");
  EXPECT_TRUE(parse_host("", false)->empty());
  EXPECT_EQ(parse_host("a b", false).error(), UrlError::InvalidDomainCharacter);
  EXPECT_EQ(parse_host("[::1]", false)->kind(), HostKind::Ipv6);
}


std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Converting a name costs time that grows with the square of its length, so
// names longer than any DNS name could come from are refused unconverted;
// everything a DNS name can be written as still converts.
TEST(ParseHost, NamesBeyondWhatDnsAllowsAreRefusedBeforeConversion) {
  // 1355 labels "é." and "com": 4068 bytes, far more than 253 once converted.
  const std::string too_long = repeated("\xC3\xA9.", 1355) + "com";
  EXPECT_EQ(parse_host(too_long).error(), UrlError::IdnaError);
  EXPECT_EQ(to_string(parse_host(too_long).error()), "invalid international domain name");
  const auto via_url = Url::parse("https://" + too_long + "/");
  ASSERT_FALSE(via_url);
  EXPECT_EQ(via_url.error(), UrlError::IdnaError);

  // A 253-byte name (254 with the root's dot) in full-width letters: 762 bytes.
  const std::string wide_label = repeated("\xEF\xBD\x81", 63);  // "ａ" x 63
  const std::string wide = wide_label + "." + wide_label + "." + wide_label + "." + repeated("\xEF\xBD\x81", 61) + ".";
  const auto wide_host = parse_host(wide);
  ASSERT_TRUE(wide_host) << to_string(wide_host.error());
  EXPECT_EQ(wide_host->name().size(), 254u);
  EXPECT_EQ(wide_host->name(), repeated("a", 63) + "." + repeated("a", 63) + "." + repeated("a", 63) + "." +
                                   repeated("a", 61) + ".");

  // Conjoining jamo: three code points (9 bytes) compose to one syllable, and
  // percent encoding triples that again; the bound applies to the decoded text.
  const std::string decomposed = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";  // U+1100 U+1161 U+11A8: U+AC01
  std::string encoded_label;
  for (unsigned char c : repeated(decomposed, 40)) {
    constexpr char kHex[] = "0123456789ABCDEF";
    encoded_label += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  std::string encoded = encoded_label;
  for (int i = 0; i < 4; ++i) encoded += "." + encoded_label;
  ASSERT_GT(encoded.size(), 4064u);
  const auto composed = Url::parse("https://" + encoded + "/");
  ASSERT_TRUE(composed) << to_string(composed.error());
  const std::string& name = composed->host()->name();
  EXPECT_LE(name.size(), 253u);
  EXPECT_TRUE(name.starts_with("xn--")) << name;

  // Hosts that never reach the conversion keep no limit: plain ASCII names,
  // IPv4 forms with long runs of zeros, IPv6 and opaque hosts.
  EXPECT_EQ(parse_host(repeated("a", 300))->name(), repeated("a", 300));
  EXPECT_EQ(parse_host("0x" + repeated("0", 5000) + "7f.1")->text(), "127.0.0.1");
  EXPECT_EQ(parse_host("0" + repeated("0", 5000) + "177.1")->text(), "127.0.0.1");
  EXPECT_EQ(parse_host("[0:" + std::string("0:0:0:0:0:0:1]"))->text(), "::1");
  EXPECT_EQ(parse_host(repeated("\xC3\xA9", 3000), false)->serialize(), repeated("%C3%A9", 3000));
}

}  // namespace
}  // namespace velder::net
