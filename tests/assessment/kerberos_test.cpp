#include "assessment/kerberos.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assessment/assessment_test_support.hpp"
#include "net/base64.hpp"
#include "support/fake_control_plane/https_server.hpp"
#include "testing/mock_cloud_assessment_gathering.hpp"

namespace velder::assessment {
namespace {

using fakecp::HttpReply;

// The Mostrin's answer token is "srv" (base64 "c3J2"); the agent's first token is "cli".
class KerberosGatheringTest : public ::testing::Test {
protected:
    test::LongMetadataTimeLimit long_limit;
    void SetUp() override { server.start(); }

    // A gathering whose first context step yields "cli" and whose context
    // expects the server token `expected` (none: is never completed).
    Boxed<std::optional<KerberosAssessment>> get(std::optional<std::string> expected, std::string url_tail = "/") {
        auto domain = std::make_shared<testing::MockDomainGathering>();
        domain->expect_get().returns(Boxed<std::string>(std::string("corp.example")));
        auto initiate = [this, expected](const std::string& spn) -> Boxed<InitiatedContext> {
            seen_spn = spn;
            auto context = std::make_unique<testing::MockSecurityContext>();
            if (expected == "refuse") {
                context->expect_complete_context().returns(Boxed<void>(boxed(kCompleteContextFailure)));
            } else if (expected) {
                context->expect_complete_context()
                    .when([expected](const std::span<const std::uint8_t>& token) {
                        return std::string(token.begin(), token.end()) == *expected;
                    })
                    .returns(Boxed<void>());
            } else {
                context->expect_complete_context().never();
            }
            return InitiatedContext{std::move(context), {'c', 'l', 'i'}};
        };
        const auto url = *net::Url::parse("http://127.0.0.1:" + std::to_string(server.port()) + url_tail);
        MostrinKerberosGathering gathering(url, domain, initiate);
        return test::run(rt, gathering.get());
    }

    runtime::Runtime rt{{.worker_threads = 2}};
    fakecp::HttpsServer server = fakecp::HttpsServer::plain_http();
    std::string seen_spn;
    static constexpr const char* kPath = "/api/v1/attested-document/kerberos";
};

TEST_F(KerberosGatheringTest, TheMostrinsTokenCompletesTheContextAndTheDocumentIsRead) {
    server.script("GET", kPath,
                  HttpReply::json(R"({"document":"ZG9j","signature":"s","extra":1})").header("WWW-Authenticate", "Negotiate c3J2"));
    auto got = get(std::string("srv"), "/some/path?q=1");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(**got, (KerberosAssessment{"ZG9j", "s"}));
    EXPECT_EQ(seen_spn, "HTTP/127.0.0.1@CORP.EXAMPLE");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kPath);
    EXPECT_EQ(requests[0].header("authorization"), "Negotiate Y2xp");
}

TEST_F(KerberosGatheringTest, ReplyFailuresHaveTheirTexts) {
    struct Case {
        HttpReply reply;
        std::optional<std::string> completes_with;
        std::string text;
    };
    const std::string body = R"({"document":"ZG9j","signature":"s"})";
    std::vector<Case> cases;
    cases.push_back({HttpReply::json(body, 401).header("WWW-Authenticate", "Negotiate c3J2"), std::nullopt,
                     "Error when retrieving Kerberos attested document from Mostrin. Status code: 401"});
    cases.push_back({HttpReply::json(body), std::nullopt,
                     "WWW-Authenticate header missing when retrieving Kerberos attested document"});
    cases.push_back({HttpReply::json(body).header("WWW-Authenticate", "Negotiate"), std::nullopt,
                     "Token is missing from WWW-Authenticate header"});
    cases.push_back({HttpReply::json(body).header("WWW-Authenticate", "Negotiate c3J"), std::nullopt,
                     "Token in WWW-Authenticate header is not valid base64: "});
    cases.push_back({HttpReply::json(body).header("WWW-Authenticate", "Negotiate  c3J2"), std::string(),
                     ""});  // two spaces: an empty token, handed on as such
    cases.push_back({HttpReply::json(body).header("WWW-Authenticate", "Other Y2xp"), std::string("refuse"),
                     "Unable to complete the Kerberos security context: unable to complete security context"});
    cases.push_back({HttpReply::json(R"({"document":"ZG9j"})").header("WWW-Authenticate", "Negotiate c3J2"),
                     std::string("srv"), "Unable to parse Kerberos attested document: missing field `signature`"});
    for (auto& c : cases) {
        server.script("GET", kPath, std::move(c.reply));
        auto got = get(c.completes_with);
        if (c.text.empty()) {
            EXPECT_TRUE(got) << got.error().text;
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text.starts_with(c.text)) << got.error().text;
    }
}

TEST_F(KerberosGatheringTest, DomainAndUrlFailures) {
    auto domain = std::make_shared<testing::MockDomainGathering>();
    domain->expect_get().returns(Boxed<std::string>(boxed("No results returned")));
    MostrinKerberosGathering gathering(*net::Url::parse("http://127.0.0.1/"), domain,
                                       [](const std::string&) -> Boxed<InitiatedContext> { return boxed("unused"); });
    EXPECT_EQ(test::run(rt, gathering.get()).error().text,
              "Failed to gather the domain of the host: No results returned");
}

}  // namespace
}  // namespace velder::assessment
