#include "controlplane/tenancy.hpp"

#include <gtest/gtest.h>

namespace velder::controlplane {
namespace {

TEST(Tenancy, UrlFormsUseTheTextsVerbatim) {
    const Tenancy t{"acme", "korvel.cloud/"};
    EXPECT_EQ(api_url(t), "https://acme.api.korvel.cloud/");
    EXPECT_EQ(ec_url(t), "https://acme.ec.korvel.cloud/");
    EXPECT_EQ(id_url(t), "https://acme.id.korvel.cloud/");
}

TEST(Tenancy, FromIssuer) {
    struct Case {
        const char* issuer;
        const char* tenant;
        const char* base;
    };
    const Case accepted[] = {
        {"https://acme.id.korvel.cloud", "acme", "korvel.cloud"},
        {"http://t1.id.x.test:9080", "t1", "x.test:9080"},          // the base keeps the port
        {"https://acme.id.korvel.cloud/", "acme", "korvel.cloud/"},  // ... and a path
        {"https://acme.id.korvel.cloud/realms/x", "acme", "korvel.cloud/realms/x"},
        {"https://t.idp.x.test", "t", ".x.test"},                    // "." after "id" is any character
        {"https://Acme-1.id.Korvel.Cloud", "Acme-1", "Korvel.Cloud"},
        {"xx https://acme.id.korvel.cloud", "acme", "korvel.cloud"},  // unanchored
    };
    for (const auto& c : accepted) {
        auto t = tenancy_from_issuer(c.issuer);
        ASSERT_TRUE(t.has_value()) << c.issuer << ": " << t.error();
        EXPECT_EQ(t->tenant, c.tenant) << c.issuer;
        EXPECT_EQ(t->base_domain, c.base) << c.issuer;
    }
}

TEST(Tenancy, RefusesIssuersThatWouldMoveTheRequests) {
    const char* refused[] = {
        "https://acme.korvel.cloud",                    // no ".id"
        "acme.id.korvel.cloud",                          // no "//"
        "https://.id.korvel.cloud",                      // empty tenant
        "https://a.b.id.korvel.cloud",                   // tenant of two labels
        "https://-acme.id.korvel.cloud",
        "https://evil.test#.id.korvel.cloud",            // tenant "evil.test#"
        "https://evil.test/.id.korvel.cloud",
        "https://user@evil.test?.id.korvel.cloud",
        "https://acme.id.x@evil.test",                   // user information in the base
        "https://acme.id.evil.test\\.korvel.cloud",
        "https://acme.id.evil.test#korvel.cloud",
        "https://acme.id.evil.test?x=korvel.cloud",
        "https://acme.id.ev%69l.test",                   // escapes change the host
        "https://acme.id.evil.test:99999",               // not a port
        "https://acme.id.",                              // no base host
        "https://acme.id.:443/x",
        "https://acme.id.ex ample.test",
        "https://acme.id.k\xC3\xB6rvel.cloud",           // the host would be the punycode form
    };
    for (const char* issuer : refused) {
        auto t = tenancy_from_issuer(issuer);
        if (t) {
            ADD_FAILURE() << issuer << " gave " << t->tenant << " / " << t->base_domain;
        } else {
            EXPECT_NE(t.error().find("issuer"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace velder::controlplane
