// Where registration sends the agent's bearer token: the tenant and base
// domain taken from the token's issuer, and the URLs built from them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "controlplane/registration.hpp"
#include "controlplane/tenancy.hpp"

using namespace velder::controlplane;

namespace {

struct Case {
    std::string issuer;
    std::optional<Tenancy> tenancy;       // none: refused
    std::string registration_url = {};    // when accepted
};

}  // namespace

// The tenancy rules themselves are covered with tenancy_from_issuer; here,
// where registration posts and which command host it hands on.
TEST(RegistrationIssuer, TenancyAndUrls) {
    const Case cases[] = {
        {"https://t1.id.x.test", Tenancy{"t1", "x.test"}, "https://t1.api.x.test/api/agents"},
        // The base keeps a port or a path and is used verbatim.
        {"http://t1.id.x.test:9080", Tenancy{"t1", "x.test:9080"}, "https://t1.api.x.test:9080/api/agents"},
        {"https://t1.id.x.test/realm/", Tenancy{"t1", "x.test/realm/"}, "https://t1.api.x.test/realm//api/agents"},
        // Lazy groups: the first ".id" plus any one character ends the tenant.
        {"https://t1.id.x.id.y", Tenancy{"t1", "x.id.y"}, "https://t1.api.x.id.y/api/agents"},
        {"https://t1.idp.x.test", Tenancy{"t1", ".x.test"}, "https://t1.api..x.test/api/agents"},
        // Claims that would send the bearer token to another host.
        {"https://evil.example#.id.korvel.test", std::nullopt},
        {"https://acme.id.evil.example@korvel.test", std::nullopt},
        {"https://user:pw@acme.id.korvel.test", std::nullopt},
        {"https://acme.id.korvel.test#@evil.example", std::nullopt},
        {"https://acme.id.127.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issuer);
        auto tenancy = tenancy_from_issuer(c.issuer);
        if (!c.tenancy) {
            EXPECT_FALSE(tenancy.has_value()) << tenancy->tenant << " / " << tenancy->base_domain;
            continue;
        }
        ASSERT_TRUE(tenancy.has_value()) << tenancy.error();
        EXPECT_EQ(*tenancy, *c.tenancy);
        EXPECT_EQ(registration_url(*tenancy), c.registration_url);
    }
}

TEST(RegistrationIssuer, CommandHostOfTheFakeLayout) {
    auto tenancy = tenancy_from_issuer("https://acme.id.korvel.test:8443");
    ASSERT_TRUE(tenancy.has_value());
    EXPECT_EQ(ec_url(*tenancy), "https://acme.ec.korvel.test:8443");
    EXPECT_EQ(registration_url(*tenancy), "https://acme.api.korvel.test:8443/api/agents");
}
