// get_credentials: the request JSON, the response checks and the TTL.
#include <gtest/gtest.h>

// First: the fake names grpc++ as `grpc`, which our own velder::grpc would hide.
#include "support/fake_control_plane/fake_control_plane.hpp"

#include "controlplane/command_test_support.hpp"
#include "controlplane/credentials_exchange.hpp"
#include "logging/capture.hpp"

namespace velder::controlplane::test {
namespace {

using fakecp::GrpcReply;
using fakecp::Rpc;
using Kind = CommandsError::Kind;

korvel::CredentialsResponse credentials(const std::string& text) {
    korvel::CredentialsResponse r;
    r.set_credentials(text);
    return r;
}

TEST(CredentialsRequestJson, SortedCompactAndCollectionOnlyWhenGiven) {
    EXPECT_EQ(build_credentials_request_json({"pw", "user"}, "d1", nullptr),
              R"({"credentials":["pw","user"],"directiveId":"d1","version":"1.0.0"})");
    auto empty = std::make_shared<const std::vector<types::CollectedHttpData>>();
    EXPECT_EQ(build_credentials_request_json({"pw"}, "d\"1", empty),
              R"({"collection":[],"credentials":["pw"],"directiveId":"d\"1","version":"1.0.0"})");
    types::CollectedHttpData header;
    header.location = types::CollectLocation::Header;
    header.path.segments = {"X-Tenant"};
    header.value = "t1";
    types::CollectedHttpData missing = header;
    missing.value = std::nullopt;
    auto two = std::make_shared<const std::vector<types::CollectedHttpData>>(
        std::vector<types::CollectedHttpData>{header, missing});
    EXPECT_EQ(build_credentials_request_json({"pw"}, "d1", two),
              R"({"collection":[{"path":"X-Tenant","type":"http.header","value":"t1"},)"
              R"({"path":"X-Tenant","type":"http.header","value":null}],)"
              R"("credentials":["pw"],"directiveId":"d1","version":"1.0.0"})");
}

TEST(CredentialsResponseJson, ReadingRules) {
    auto ok = parse_credentials_response(R"({"x":[1],"version":"v","credentials":[{"name":"a"},{"name":"b","value":null},{"name":"c","value":"s","z":0}]})");
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_EQ(ok->credentials.size(), 3u);
    EXPECT_EQ(ok->credentials[0].value, std::nullopt);
    EXPECT_EQ(ok->credentials[1].value, std::nullopt);
    EXPECT_EQ(ok->credentials[2].value, "s");
    for (const char* bad : {R"({"credentials":[]})", R"({"version":null,"credentials":[]})",
                            R"({"version":"v","credentials":null})", R"({"version":"v","credentials":[{"name":null}]})",
                            R"({"version":"v","credentials":[{"name":"a","name":"b"}]})",
                            R"({"version":null,"version":"v","credentials":[]})"}) {
        EXPECT_FALSE(parse_credentials_response(bad)) << bad;
    }
}

using CredentialsExchangeTest = CommandLayerTest;

TEST_F(CredentialsExchangeTest, ReturnsTheCredentialsInOrderWithTheirTtl) {
    fake().commander().script(
        Rpc::GetCredentials,
        GrpcReply::message(credentials(R"({"version":"1.0.0","credentials":[{"name":"other"},{"name":"b","value":"s"}]})"))
            .trailer("cache-control", "max-age=120"));
    auto cp = layer();
    logging::CapturedLines log;
    auto r = run(cp.get_credentials("{\"r\":1}", "", "{\"a\":1}", "d1", {"pw", "b"}, nullptr));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->ttl_secs, 120u);
    const std::vector<ReceivedCredential> expected = {{"other", std::nullopt, false}, {"b", "s", false}};
    EXPECT_EQ(r->credentials, expected);
    EXPECT_TRUE(log.has_message("Received credentials for access policy. Context ID: d1."));
    EXPECT_TRUE(log.has_message("GetCredentials end"));

    auto sent = fake().commander().calls(Rpc::GetCredentials).at(0).request_as<korvel::CredentialsRequest>();
    EXPECT_EQ(sent.client_request(), "{\"r\":1}");
    EXPECT_EQ(sent.agent_assessment(), "{\"a\":1}");
    EXPECT_EQ(sent.credentials_request(), R"({"credentials":["pw","b"],"directiveId":"d1","version":"1.0.0"})");
}

TEST_F(CredentialsExchangeTest, FailuresOfTheAnswer) {
    struct Case {
        const char* name;
        GrpcReply reply;
        Kind kind;
        std::string display;
    };
    const std::string count_text =
        "Either no Access Policy was matched or the Access Policy failed to provide the requested credential. ";
    const Case cases[] = {
        {"empty list text", GrpcReply::message(credentials("[]")).trailer("cache-control", "max-age=1"),
         Kind::UnexpectedNumberOfCredentials, count_text + "Requested 2 credentials but received 0."},
        {"wrong count",
         GrpcReply::message(credentials(R"({"version":"v","credentials":[{"name":"a"}]})"))
             .trailer("cache-control", "max-age=1"),
         Kind::UnexpectedNumberOfCredentials, count_text + "Requested 2 credentials but received 1."},
        {"not json", GrpcReply::message(credentials("nope")), Kind::PayloadParseFailure, ""},
        {"no ttl",
         GrpcReply::message(credentials(R"({"version":"v","credentials":[{"name":"a"},{"name":"b"}]})"))
             .trailer("cache-control", "no-cache"),
         Kind::GrpcTtlHeaderMissing, "TTL missing from gRPC header of credentials response."},
        {"status", GrpcReply::status(::grpc::StatusCode::NOT_FOUND, "none"), Kind::GrpcResponseError,
         "Korvel: Internal error occurred. gRPC status code: NotFound, message: \"none\"."},
    };
    auto cp = layer();
    for (const auto& c : cases) {
        fake().commander().script(Rpc::GetCredentials, c.reply);
        logging::CapturedLines log;
        auto r = run(cp.get_credentials("{}", "", "{}", "d1", {"a", "b"}, nullptr));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        if (!c.display.empty()) {
            EXPECT_EQ(r.error().display(), c.display) << c.name;
        }
        if (c.kind == Kind::GrpcResponseError) {
            EXPECT_TRUE(log.has_message("Unable to get the server workload credential: " + *r.error().text()));
        }
    }
}

TEST_F(CredentialsExchangeTest, AnEmptyNameListSendsNothing) {
    auto cp = layer();
    auto r = run(cp.get_credentials("{}", "", "{}", "d1", {}, nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::EmptyCredentialsList);
    EXPECT_TRUE(fake().commander().calls(Rpc::GetCredentials).empty());
}

}  // namespace
}  // namespace velder::controlplane::test
