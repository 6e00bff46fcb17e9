#include "controlplane/trusted_issuer.hpp"

#include <gtest/gtest.h>

namespace velder::controlplane {
namespace {

net::Host host(std::string_view text) {
    auto h = net::parse_host(text);
    EXPECT_TRUE(h.has_value()) << text;
    return *h;
}

TEST(TrustedIssuer, BuiltInsComeFirstAndExtrasFollowInOrderWithDuplicates) {
    auto defaults = default_trusted_domains();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0].name(), "korvel.cloud");
    EXPECT_EQ(defaults[1].name(), "korvel-eng.cloud");

    auto list = trusted_domains_with_extra({host("korvel.example"), host("10.0.0.1"), host("korvel.example")});
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[2].name(), "korvel.example");
    EXPECT_EQ(list[3].kind(), net::HostKind::Ipv4);
    EXPECT_EQ(list[4].name(), "korvel.example");
}

TEST(TrustedIssuer, IssuerIsJudgedByItsHostAlone) {
    const auto domains = trusted_domains_with_extra(
        {host("korvel.example"), host("10.0.0.1"), host("[2001:db8::1]")});
    struct Case {
        const char* issuer;
        bool trusted;
    };
    const Case cases[] = {
        {"https://korvel.cloud", true},
        {"https://acme.id.korvel.cloud", true},
        {"https://a.b.c.korvel-eng.cloud/", true},
        {"http://acme.korvel.cloud", true},
        {"HTTPS://ACME.Korvel.Cloud", true},              // scheme and host are normalised
        {"https://acme.korvel.cloud:8443/x?y#z", true},    // port, path, query, fragment ignored
        {"https://user:pw@acme.korvel.cloud", true},       // user information ignored
        {"https://evilkorvel.cloud", false},               // glued to the domain, no dot before it
        {"https://korvel.cloud.evil.test", false},
        {"https://cloud", false},
        {"ftp://acme.korvel.cloud", false},
        {"wss://acme.korvel.cloud", false},
        {"acme.korvel.cloud", false},                      // not an absolute URL
        {"//acme.korvel.cloud", false},
        {"", false},
        {"https://sub.korvel.example", true},              // configured domain
        {"https://evilkorvel.example", false},
        {"https://10.0.0.1:9000/issuer", true},            // configured address, same bytes
        {"https://10.1:9000", true},                       // WHATWG reads 10.1 as 10.0.0.1
        {"https://0x0a.0.0.1", true},
        {"https://10.0.0.2", false},                       // a neighbour is not trusted
        {"https://[2001:db8:0:0::1]", true},
        {"https://[2001:db8::2]", false},
        {"https://127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_trusted_issuer(domains, c.issuer), c.trusted) << c.issuer;
    }
}

TEST(TrustedIssuer, DomainEntriesNeverMatchAddressesAndAddressesNeverMatchBySuffix) {
    // A domain entry that looks like the tail of an address.
    const std::vector<net::Host> domains = {host("0.1"), host("10.0.0.1")};
    EXPECT_FALSE(is_trusted_issuer(std::vector<net::Host>{net::Host::domain("1")}, "https://10.0.0.1"));
    EXPECT_FALSE(is_trusted_issuer(domains, "https://x.10.0.0.1.example"));
    EXPECT_FALSE(is_trusted_issuer(default_trusted_domains(), "https://10.0.0.1"));
    EXPECT_TRUE(is_trusted_issuer(domains, "https://10.0.0.1"));
}

}  // namespace
}  // namespace velder::controlplane
