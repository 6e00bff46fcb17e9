#include <gtest/gtest.h>

#include "types/client_id.hpp"

namespace velder::types {
namespace {

const std::string kFormatHelp =
    "This should be in the following format:\n"
    "korvel:<stack>:<tenant>:identity:<id type>:<uuid>\n"
    "Make sure to use the Zarv SDK Client ID from the Trust Provider in your Korvel Tenant and not a "
    "Client Workload ID.";

TEST(ClientId, ParsesEveryKindAndDisplaysTheSameText) {
    const std::pair<const char*, ClientIdentityKind> kinds[] = {
        {"gcp_idtoken", ClientIdentityKind::GcpIdtoken},
        {"gitlab_idtoken", ClientIdentityKind::GitlabIdtoken},
        {"github_idtoken", ClientIdentityKind::GithubIdtoken},
        {"terraform_idtoken", ClientIdentityKind::TerraformIdtoken},
        {"oidc_id_token", ClientIdentityKind::OidcIdToken},
    };
    for (const auto& [text, kind] : kinds) {
        const std::string id = std::string("korvel:prod:acme:identity:") + text + ":0b7c-uuid";
        auto parsed = parse_client_id(id);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->identity_type, (ClientIdentityType{kind, "0b7c-uuid"}));
        EXPECT_EQ(parsed->stack, "prod");
        EXPECT_EQ(parsed->tenant, "acme");
        EXPECT_EQ(parsed->id_type, text);
        EXPECT_EQ(parsed->uuid, "0b7c-uuid");
        EXPECT_EQ(fmt_client_id(*parsed), id);
        EXPECT_EQ(fmt::format("{}", *parsed), id);
        EXPECT_EQ(client_identity_kind_text(kind), text);
    }
}

TEST(ClientId, FourthPartIgnoredButDisplayedAsIdentityAndEmptyPartsPass) {
    auto parsed = parse_client_id("korvel:s:t:whatever:github_idtoken:u");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(fmt_client_id(*parsed), "korvel:s:t:identity:github_idtoken:u");

    auto empty = parse_client_id("korvel:::identity:oidc_id_token:");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->stack, "");
    EXPECT_EQ(empty->uuid, "");
}

TEST(ClientId, ErrorTexts) {
    ASSERT_EQ(kFormatHelp.size(), 205u);
    const std::pair<const char*, std::string> cases[] = {
        {"korvel:s:t:identity:gcp_idtoken", kFormatHelp},
        {"korvel:s:t:identity:gcp_idtoken:u:extra", kFormatHelp},
        {"", kFormatHelp},
        {"korvel:s:t:identity:gcp_idtoken:u:", kFormatHelp},
        {"Korvel:s:t:identity:gcp_idtoken:u", "Expected 'korvel' client ID prefix. Observed 'Korvel'."},
        {":s:t:identity:gcp_idtoken:u", "Expected 'korvel' client ID prefix. Observed ''."},
        {"korvel:s:t:identity:GCP_IDTOKEN:u", "Unrecognized client identity type: GCP_IDTOKEN"},
        {"korvel:s:t:identity::u", "Unrecognized client identity type: "},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_client_id(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), expected) << text;
    }
}

TEST(ClientId, NewClientIdBuildsOrFailsLikeTheParser) {
    auto id = new_client_id("s", "t", "terraform_idtoken", "u");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(fmt_client_id(*id), "korvel:s:t:identity:terraform_idtoken:u");
    EXPECT_EQ(id->identity_type.uuid, "u");

    auto bad = new_client_id("s", "t", "aws_idtoken", "u");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Unrecognized client identity type: aws_idtoken");
}

}  // namespace
}  // namespace velder::types
