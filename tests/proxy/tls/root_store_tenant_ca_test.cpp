// Which certificates count as tenant CA certificates, and the byte-string
// form of the root store's log lines.
#include "proxy/tls/root_store_tenant_ca.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "proxy/tls/root_store_native.hpp"
#include "proxy/tls/root_store_test_certs.hpp"

namespace velder::proxy {
namespace {

using test::cn;
using test::make_cert_der;
using test::Name;

TEST(RootStoreTenantCa, NamePattern) {
    struct Case {
        const char* name;
        bool tenant;
    };
    const Case cases[] = {
        {"Korvel Tenant acme01 Root CA", true},
        {"Korvel Tenant acme01 Issuing CA", true},
        {"Korvel Tenant acme01 Intermediate CA (backup)", true},  // not anchored
        {"Old Korvel Tenant x9 Root CA", true},
        {"Korvel Tenant ACME01 Root CA", false},  // case-sensitive id
        {"Korvel Tenant acme01 root CA", false},
        {"Korvel Tenant  Root CA", false},  // empty id
        {"Korvel Tenant acme-01 Root CA", false},
        {"Korvel Tenant acme01 Root", false},
        {"Korvel Tenant acme01 Policy CA", false},
        {"Korvel Tenant Korvel Tenant a1 Issuing CA", true},  // a later start matches
        {"korvel tenant acme01 Root CA", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_tenant_ca_name(c.name), c.tenant) << c.name;
}

TEST(RootStoreTenantCa, SubjectThenIssuerFirstCommonName) {
    const std::string tenant_root = "Korvel Tenant acme01 Root CA";
    // UTF-16BE of the tenant name: a BMPString carries no text for the test.
    std::string bmp;
    for (char ch : tenant_root) bmp += std::string{'\0', ch};
    struct Case {
        const char* what;
        Name subject;
        Name issuer;
        bool tenant;
    };
    const std::vector<Case> cases = {
        {"tenant root", cn(tenant_root), {}, true},
        {"issued by a tenant CA", cn("api.example.test"), cn("Korvel Tenant acme01 Issuing CA"), true},
        {"upper-case id", cn("Korvel Tenant ACME01 Root CA"), {}, false},
        {"unanchored", cn("Korvel Tenant acme01 Intermediate CA (backup)"), {}, true},
        {"printable string", cn(tenant_root, V_ASN1_PRINTABLESTRING), cn("Plain Root"), true},
        {"ia5 string", cn(tenant_root, V_ASN1_IA5STRING), cn("Plain Root"), true},
        {"bmp string", cn(bmp, V_ASN1_BMPSTRING), cn("Plain Root"), false},
        {"no common name", {{NID_organizationName, V_ASN1_UTF8STRING, tenant_root}}, {}, false},
        {"only the first common name",
         {{NID_commonName, V_ASN1_UTF8STRING, "Plain Root"}, {NID_commonName, V_ASN1_UTF8STRING, tenant_root}},
         {},
         false},
        {"subject without one, issuer with one",
         {{NID_organizationName, V_ASN1_UTF8STRING, "Acme"}},
         cn("Korvel Tenant acme01 Intermediate CA"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_tenant_ca_cert(make_cert_der(c.subject, c.issuer)), c.tenant);
    }

    // A UTF8String that is not UTF-8 (OpenSSL will not sign one: patched in).
    auto der = make_cert_der(cn(tenant_root + "#"), cn("Plain Root"));
    const std::string marker = tenant_root + "#";
    auto at = std::search(der.begin(), der.end(), marker.begin(), marker.end());
    ASSERT_NE(at, der.end());
    *(at + static_cast<long>(marker.size()) - 1) = 0xff;
    EXPECT_FALSE(is_tenant_ca_cert(der));
}

TEST(RootStoreTenantCa, UndecodableBytesAreNotTenantCa) {
    logging::CapturedLines log;
    const std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
    EXPECT_FALSE(is_tenant_ca_cert(junk));
    EXPECT_FALSE(is_tenant_ca_cert({}));
    EXPECT_TRUE(log.has_message("Unable to decode cert, assuming it is not a tenant CA cert."));
    EXPECT_TRUE(log.contains("DEBUG korvel_proxy::tls"));
}

TEST(RootStoreTenantCa, ByteStringForm) {
    struct Case {
        std::string bytes;
        const char* form;
    };
    const Case cases[] = {
        {"", R"(b"")"},
        {"abc XYZ 09~", R"(b"abc XYZ 09~")"},
        {"a\\b\"c'd", R"(b"a\\b\"c\'d")"},
        {"\t\r\n", R"(b"\t\r\n")"},
        {std::string("\x00\x1f\x7f\x80\xff", 5), R"(b"\x00\x1f\x7f\x80\xff")"},
        {"0\x82\x01", R"(b"0\x82\x01")"},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(byte_string_form(bytes), c.form);
    }
}

}  // namespace
}  // namespace velder::proxy
