#include "net/host.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velder::net
