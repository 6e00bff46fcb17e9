// The resolver: assessments, cache look-ups, control-plane requests per
// group, caching for the answer's max-age, and its failure texts.
#include <gtest/gtest.h>

#include "credential_resolver/credential_resolver.hpp"
#include "credential_resolver/header_injection.hpp"
#include "credential_resolver/resolver_test_support.hpp"
#include "logging/capture.hpp"
#include "testing/block_on.hpp"

namespace velder::credential_resolver {
namespace {

using controlplane::CollectedDataList;
using directive::VelderDirectiveFiltersInject;
using testing::block_on;
using testing::CredentialsOutcome;
using testing::MockControlPlaneClient;
using types::InjectAction;
using namespace test;

using Names = std::vector<std::string>;

types::VelderDirectiveFiltersInjectHTTP header_spec(std::string value) {
    types::VelderDirectiveFiltersInjectHTTP spec;
    spec.header_filters.push_back({"Authorization", std::move(value), InjectAction::Replace});
    return spec;
}

types::SignatureKind signature(std::string ak, std::string sk, std::string st) {
    types::SignatureKindAws aws;
    aws.service_name.text = "s3";
    aws.region = "us-east-1";
    aws.access_key_id = types::variable_from_text(std::move(ak));
    aws.secret_access_key = types::variable_from_text(std::move(sk));
    aws.session_token = types::variable_from_text(std::move(st));
    return aws;
}

struct Resolver {
    std::shared_ptr<MockControlPlaneClient> cp = std::make_shared<MockControlPlaneClient>();
    caching::CredentialsCacheHandle cache = private_cache();
    std::shared_ptr<int> gathered = std::make_shared<int>(0);

    tl::expected<VelderDirectiveFiltersInject, std::string> run(VelderDirectiveFiltersInject inject,
                                                                caching::SharedCollectedData collected = nullptr) {
        return block_on(resolve_and_inject_credentials("dir-1", workload_request(), cp, cache, std::move(collected),
                                                       std::move(inject), {}, counting_gathering(gathered)));
    }
};

TEST(CredentialResolver, NoReferenceMeansNoRequestButAssessmentsAreGathered) {
    Resolver r;
    logging::CapturedLines log;
    auto spec = header_spec("literal");
    auto out = r.run(VelderDirectiveFiltersInject::snowflake(spec));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->protocol(), directive::InjectProtocol::Snowflake);
    EXPECT_EQ(*out->http_spec(), spec);
    EXPECT_EQ(*r.gathered, 1);
    EXPECT_FALSE(log.contains("Variables to be resolved"));
}

TEST(CredentialResolver, MissingNamesAreRequestedOnceAndCachedForTheMaxAge) {
    Resolver r;
    r.cp->expect_get_credentials()
        .once()
        .with(directive::directive_request_to_json(workload_request()), std::string(),
              [](const std::string& agent) { return agent.find("\"test\"") != std::string::npos; }, "dir-1",
              Names{"USER", "PASS"}, [](const CollectedDataList& c) { return c == nullptr; })
        .returns(answer({{"USER", "alice"}, {"PASS", "pw"}}));
    logging::CapturedLines log;
    auto first = r.run(VelderDirectiveFiltersInject::http(header_spec("Basic $USER:$PASS")));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->http_spec()->header_filters[0].field_value, "Basic alice:pw");
    EXPECT_TRUE(log.has_message("Variables to be resolved: [\"USER\", \"PASS\"]"));
    // The second call finds both in the cache: the mock allows one call only.
    auto second = r.run(VelderDirectiveFiltersInject::http(header_spec("$PASS/$USER")));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->http_spec()->header_filters[0].field_value, "pw/alice");
    EXPECT_FALSE(log.contains("alice"));
}

TEST(CredentialResolver, OnlyUncachedNamesAreRequestedAndTtlZeroIsUsedOnce) {
    Resolver r;
    r.cp->expect_get_credentials().once().with(testing::anything(), testing::anything(), testing::anything(), testing::anything(),
                                               Names{"A"}, testing::anything()).returns(answer({{"A", "a1"}}));
    ASSERT_TRUE(r.run(VelderDirectiveFiltersInject::http(header_spec("$A"))));
    r.cp->checkpoint();
    r.cp->expect_get_credentials()
        .times(2)
        .with(testing::anything(), testing::anything(), testing::anything(), testing::anything(), Names{"B"}, testing::anything())
        .returns(answer({{"B", "b1"}}, 0));
    auto out = r.run(VelderDirectiveFiltersInject::http(header_spec("$A $B")));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->http_spec()->header_filters[0].field_value, "a1 b1");
    // Stored already expired: asked again.
    ASSERT_TRUE(r.run(VelderDirectiveFiltersInject::http(header_spec("$A $B"))));
}

TEST(CredentialResolver, CollectedDataSeparatesFilterEntriesButNotSignatureEntries) {
    Resolver r;
    auto spec = header_spec("$TOKEN");
    spec.signature = signature("$AK", "$SK", "$ST");
    auto collected = [](std::string v) {
        return std::make_shared<const std::vector<types::CollectedHttpData>>(std::vector<types::CollectedHttpData>{
            {types::CollectLocation::Header, types::HttpPath{{"x-user"}}, std::move(v)}});
    };
    r.cp->expect_get_credentials()
        .times(2)
        .with(testing::anything(), testing::anything(), testing::anything(), testing::anything(), Names{"TOKEN"},
              [](const CollectedDataList& c) { return c != nullptr; })
        .returns(answer({{"TOKEN", "t"}}));
    r.cp->expect_get_credentials()
        .once()
        .with(testing::anything(), testing::anything(), testing::anything(), testing::anything(), Names{"AK", "SK", "ST"},
              [](const CollectedDataList& c) { return c == nullptr; })
        .returns(answer({{"AK", "ak"}, {"SK", "sk"}, {"ST", "st"}}));
    auto first = r.run(VelderDirectiveFiltersInject::http(spec), collected("u1"));
    ASSERT_TRUE(first) << first.error();
    auto second = r.run(VelderDirectiveFiltersInject::http(spec), collected("u2"));
    ASSERT_TRUE(second) << second.error();
    const auto& aws = std::get<types::SignatureKindAws>(*second->http_spec()->signature);
    EXPECT_EQ(aws.secret_access_key, types::Variable::resolved("sk"));
}

TEST(CredentialResolver, ZarvVariablesAreNeverRequested) {
    Resolver r;
    auto out = r.run(VelderDirectiveFiltersInject::http(header_spec("$PROXY_TOKEN $OTHER $PROXY_X")));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Found unresolved zarv function variables in filter: PROXY_TOKEN, PROXY_X");
}

TEST(CredentialResolver, FailedRequestIsLoggedForFiltersButNotForTheSignature) {
    const std::string text = std::string(kInjectHttpCredentialsError) + ": " +
                             controlplane::CommandsError::broken_channel().display();
    for (bool in_signature : {false, true}) {
        Resolver r;
        r.cp->expect_get_credentials().once().returns(
            CredentialsOutcome(tl::make_unexpected(controlplane::CommandsError::broken_channel())));
        types::VelderDirectiveFiltersInjectHTTP spec = header_spec(in_signature ? "x" : "$T");
        if (in_signature) spec.signature = signature("$AK", "$SK", "$ST");
        logging::CapturedLines log;
        auto out = r.run(VelderDirectiveFiltersInject::http(spec));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), text);
        EXPECT_EQ(log.has_message(text), !in_signature) << in_signature;
    }
}

TEST(CredentialResolver, LiteralSigningKeyFailsEveryCall) {
    Resolver r;
    auto spec = header_spec("x");
    spec.signature = signature("AKIDLITERAL", "$SK", "$ST");
    auto out = r.run(VelderDirectiveFiltersInject::http(spec));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), types::kVariablesAlreadyResolved);
}

TEST(CredentialResolver, UsernamePasswordSpecsKeepTheirKind) {
    Resolver r;
    r.cp->expect_get_credentials().once().returns(answer({{"PW", "hunter2"}}));
    auto out = r.run(VelderDirectiveFiltersInject::database(directive::InjectProtocol::Postgres, {"bob", "x$PW"}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->protocol(), directive::InjectProtocol::Postgres);
    EXPECT_EQ(out->username_password()->password, "hunter2");
}

// A filter prepared once does to the fields what the filter itself does:
// the same fields in the same order, the same failure, the same fields known
// valid.
TEST(HeaderFilters, APreparedFilterAppliesAsTheFilterItself) {
    const std::vector<types::HeaderFilter> filters = {
        {"X-Auth", "Bearer t", InjectAction::Replace},
        {"x-twice", "first", InjectAction::Replace},
        {"X-TWICE", "second", InjectAction::Replace},
        {"Bad Name", "v", InjectAction::Replace},
        {"", "v", InjectAction::Replace},
        {"X-Line", "line\nbreak", InjectAction::Replace},
        {"X-Del", "a\x7f", InjectAction::Replace},
        {"Bad Name", "line\nbreak", InjectAction::Replace},
        {"X-Tab", "a\tb \xff", InjectAction::Replace},
        {"Cookie", "ignored", InjectAction::Delete},
        {"Bad Name", "", InjectAction::Delete},
        {"x-auth", "", InjectAction::Delete},
        {"hOST", "api.example:8443", InjectAction::Replace},
    };
    http::HeaderList plain;
    plain.append_parsed("Host", "api.example");
    plain.append_parsed("x-AUTH", "from-workload");
    plain.append_parsed("cookie", "a=1");
    plain.append_parsed("Cookie", "b=2");
    http::HeaderList prepared = plain;
    const auto ready = prepare_header_filters(filters);
    ASSERT_EQ(ready.size(), filters.size());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        SCOPED_TRACE(filters[i].field_name + ": " + filters[i].field_value);
        const auto expected = apply_header_filter(plain, filters[i]);
        const auto got = apply_prepared_header_filter(prepared, ready[i]);
        EXPECT_EQ(got.has_value(), expected.has_value());
        if (!expected) EXPECT_EQ(got.error(), expected.error());
        EXPECT_EQ(prepared, plain);
        EXPECT_EQ(prepared.known_valid(), plain.known_valid());
    }
    EXPECT_EQ(plain.get("host"), "api.example:8443");
}

}  // namespace
}  // namespace velder::credential_resolver
