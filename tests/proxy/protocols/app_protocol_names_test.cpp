#include "proxy/protocols/app_protocol_names.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velder::proxy {
namespace {

TEST(AppProtocolNamesTest, ExactNamesOnly) {
    const std::vector<std::pair<std::optional<std::string>, ConnectionProtocol>> cases = {
        {std::nullopt, ConnectionProtocol::Unspecified},
        {"HTTP", ConnectionProtocol::Http},
        {"MySQL", ConnectionProtocol::Mysql},
        {"Redis", ConnectionProtocol::Redis},
        {"Postgres", ConnectionProtocol::Postgres},
        {"PostgreSQL", ConnectionProtocol::Postgres},
        {"Redshift", ConnectionProtocol::Redshift},
        {"Amazon Redshift", ConnectionProtocol::Redshift},
        {"Snowflake", ConnectionProtocol::Snowflake},
        {"http", ConnectionProtocol::Unspecified},
        {"mysql", ConnectionProtocol::Unspecified},
        {"HTTPS", ConnectionProtocol::Unspecified},
        {" HTTP", ConnectionProtocol::Unspecified},
        {"", ConnectionProtocol::Unspecified},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_connection_protocol(text), expected) << text.value_or("<none>");
    }
}

TEST(AppProtocolNamesTest, ProtocolTextComesFromTheServiceEndpoint) {
    directive::VelderDirective d;
    EXPECT_EQ(directive_application_protocol(d), std::nullopt);
    d.server_workload.service_endpoint.emplace();
    EXPECT_EQ(directive_application_protocol(d), std::nullopt);
    d.server_workload.service_endpoint->application_protocol = "Amazon Redshift";
    EXPECT_EQ(parse_connection_protocol(directive_application_protocol(d)), ConnectionProtocol::Redshift);
}

}  // namespace
}  // namespace velder::proxy
