// Name collection and write-back per kind of injection spec.
#include <gtest/gtest.h>

#include "credential_resolver/variable_resolution.hpp"

namespace velder::credential_resolver {
namespace {

using types::HeaderFilter;
using types::InjectAction;

std::vector<CredentialEntry> entries(std::vector<std::pair<std::string, std::optional<std::string>>> list) {
    std::vector<CredentialEntry> out;
    for (auto& [n, v] : list) out.emplace_back(n, v, 0);
    return out;
}

TEST(FilterVariables, EachReferenceIsCollectedAndReplacedByItsOwnCredential) {
    std::vector<HeaderFilter> filters{{"Authorization", "Basic $USER:$PASS", InjectAction::Replace},
                                      {"X-Token", "Bearer $TOKEN", InjectAction::Replace},
                                      {"X-Again", "$TOKEN", InjectAction::Delete},
                                      {"X-Plain", "literal $ value", InjectAction::Replace}};
    EXPECT_EQ(collect_header_filter_variable_names(filters),
              (std::vector<std::string>{"USER", "PASS", "TOKEN", "TOKEN"}));
    // A credential holding "$" or a reference-like text is inserted literally.
    auto r = resolve_header_filter_variables(
        filters, entries({{"USER", "al$1ce"}, {"PASS", "$TOKEN"}, {"TOKEN", "t0k"}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(filters[0].field_value, "Basic al$1ce:$TOKEN");
    EXPECT_EQ(filters[1].field_value, "Bearer t0k");
    EXPECT_EQ(filters[2].field_value, "t0k");
    EXPECT_EQ(filters[3].field_value, "literal $ value");
}

TEST(FilterVariables, FailuresNameTheVariableAndKind) {
    std::vector<types::QueryParamFilter> q{{"k", "$A-$B", InjectAction::Replace}};
    auto r = resolve_query_param_filter_variables(q, entries({{"A", "1"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn't find credential for query param filter variable: B");

    std::vector<types::BodyFilter> b{{std::nullopt, InjectAction::Delete, "a.b"}, {"$P", InjectAction::Replace, "c"}};
    EXPECT_EQ(collect_body_filter_variable_names(b), std::vector<std::string>{"P"});
    r = resolve_body_filter_variables(b, entries({{"P", std::nullopt}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Credential \"P\" not received from the backend.");

    std::vector<HeaderFilter> h{{"x", "$NOPE", InjectAction::Replace}};
    EXPECT_EQ(resolve_header_filter_variables(h, {}).error(),
              "Couldn't find credential for header filter variable: NOPE");
}

TEST(UsernamePasswordVariables, WholeTextIsReplacedAndUnnamedReferencesStay) {
    directive::VelderDirectiveFiltersInjectUsernamePassword spec{"$U", "prefix-$PW"};
    EXPECT_EQ(username_password_variables(spec), (std::vector<std::string>{"U", "PW"}));
    ASSERT_TRUE(resolve_username_password_variables(spec, entries({{"PW", "secret"}})));
    EXPECT_EQ(spec.password, "secret");
    EXPECT_EQ(spec.username, "$U");

    directive::VelderDirectiveFiltersInjectUsernamePassword plain{"bob", "$PW"};
    EXPECT_EQ(username_password_variables(plain), std::vector<std::string>{"PW"});
    EXPECT_EQ(resolve_username_password_variables(plain, entries({{"PW", std::nullopt}})).error(),
              "Credential \"PW\" not received from the backend.");
}

TEST(AwsSigningVariables, EachKeyConsumesItsEntry) {
    types::SignatureKindAws aws;
    aws.access_key_id = types::Variable::unresolved("$AK");
    aws.secret_access_key = types::Variable::unresolved("$SK");
    aws.session_token = types::Variable::unresolved("$ST");
    auto copy = aws;
    ASSERT_TRUE(resolve_aws_signing_credentials(copy, entries({{"ST", "st"}, {"AK", "ak"}, {"SK", "sk"}})));
    EXPECT_EQ(copy.access_key_id, types::Variable::resolved("ak"));
    EXPECT_EQ(copy.session_token, types::Variable::resolved("st"));

    auto r = resolve_aws_signing_credentials(aws, entries({{"AK", "ak"}, {"SK", "sk"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Error resolving session token: Missing credential when trying to resolve variable");
}

}  // namespace
}  // namespace velder::credential_resolver
