#include "net/ip.hpp"

#include <gtest/gtest.h>

namespace velder::net {
namespace {

Ipv6Address groups(std::initializer_list<unsigned> g) {
  Ipv6Address out{};
  int i = 0;
  for (unsigned v : g) {
    out[2 * i] = static_cast<std::uint8_t>(v >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(v);
    ++i;
  }
  return out;
}

TEST(FormatIpv6, Rfc5952TextWithMixedFormOnlyForMappedAddresses) {
  struct Case {
    Ipv6Address address;
    const char* text;
  };
  const Case cases[] = {
      {groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {groups({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},  // first of equal runs
      {groups({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},         // longest run
      {groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"}, // single zero group kept
      {groups({0xFE80, 0, 0, 0, 0x0ABC, 0x00D, 0xE, 0xF00}), "fe80::abc:d:e:f00"},
      {groups({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}), "::ffff:10.0.0.1"},
      {groups({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0"},
      {groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},           // IPv4-compatible: no mixed form
      {groups({0x64, 0xff9b, 0, 0, 0, 0, 0x0102, 0x0304}), "64:ff9b::102:304"},
      {groups({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},
      {groups({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ipv6(c.address), c.text);
    // Every formatted text reads back to the same address.
    EXPECT_EQ(parse_ipv6_text(c.text), c.address) << c.text;
  }
}

TEST(FormatIpv4, DottedDecimalAtEveryDigitCount) {
  const struct {
    Ipv4Address address;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{9, 10, 99, 100}, "9.10.99.100"},
      {{199, 200, 250, 255}, "199.200.250.255"},
      {{127, 0, 0, 1}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ipv4(c.address), c.text);
    EXPECT_EQ(format_ip(IpAddress{c.address}), c.text);
    std::string out = "ip=";
    append_ip(out, IpAddress{c.address});
    EXPECT_EQ(out, std::string("ip=") + c.text);
    EXPECT_EQ(parse_ipv4_text(c.text), c.address) << c.text;
  }
  std::string out = "[";
  append_ip(out, IpAddress{groups({0, 0, 0, 0, 0, 0, 0, 1})});
  EXPECT_EQ(out, "[::1");
}

TEST(ParseIpText, StrictStandardForms) {
  EXPECT_EQ(parse_ipv4_text("192.0.2.1"), (Ipv4Address{192, 0, 2, 1}));
  EXPECT_EQ(parse_ipv4_text("0.0.0.0"), (Ipv4Address{0, 0, 0, 0}));
  for (const char* bad : {"010.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4 ", "0x1.2.3.4", "1..2.3", ""})
    EXPECT_FALSE(parse_ipv4_text(bad)) << bad;

  EXPECT_EQ(parse_ipv6_text("1:2:3:4:5:6:1.2.3.4"), groups({1, 2, 3, 4, 5, 6, 0x0102, 0x0304}));
  EXPECT_EQ(parse_ipv6_text("1::2:3:4:5:6:7"), groups({1, 0, 2, 3, 4, 5, 6, 7}));
  for (const char* bad : {":", ":::", "1:::2", "1::2::3", ":1::", "1::2:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
                          "12345::", "::g", "[::1]", "::1%eth0", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4", ""})
    EXPECT_FALSE(parse_ipv6_text(bad)) << bad;

  EXPECT_TRUE(std::holds_alternative<Ipv4Address>(*parse_ip_text("127.0.0.1")));
  EXPECT_TRUE(std::holds_alternative<Ipv6Address>(*parse_ip_text("::1")));
  EXPECT_FALSE(parse_ip_text("localhost"));
}

TEST(SocketAddressText, FormatAndParse) {
  const SocketAddress v4{Ipv4Address{127, 0, 0, 1}, 50000};
  const SocketAddress v6{groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 443};
  const SocketAddress mapped{groups({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}), 0};
  EXPECT_EQ(format_socket_address(v4), "127.0.0.1:50000");
  EXPECT_EQ(format_socket_address(v6), "[2001:db8::1]:443");
  EXPECT_EQ(format_socket_address(mapped), "[::ffff:10.0.0.1]:0");
  for (const auto& a : {v4, v6, mapped}) EXPECT_EQ(parse_socket_address(format_socket_address(a)), a);
  EXPECT_EQ(parse_socket_address("1.2.3.4:65535")->port, 65535);
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:80", "[::1]", "[::1]:x", "host:80", "[::1:80"})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

}  // namespace
}  // namespace velder::net
