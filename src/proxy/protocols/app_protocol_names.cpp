#include "proxy/protocols/app_protocol_names.hpp"

#include <string_view>

namespace velder::proxy {

ConnectionProtocol parse_connection_protocol(const std::optional<std::string>& text) noexcept {
    if (!text) return ConnectionProtocol::Unspecified;
    const std::string_view t = *text;
    if (t == "HTTP") return ConnectionProtocol::Http;
    if (t == "MySQL") return ConnectionProtocol::Mysql;
    if (t == "Redis") return ConnectionProtocol::Redis;
    if (t == "Postgres" || t == "PostgreSQL") return ConnectionProtocol::Postgres;
    if (t == "Redshift" || t == "Amazon Redshift") return ConnectionProtocol::Redshift;
    if (t == "Snowflake") return ConnectionProtocol::Snowflake;
    return ConnectionProtocol::Unspecified;
}

const std::optional<std::string>& directive_application_protocol(const directive::VelderDirective& d) noexcept {
    static const std::optional<std::string> none;
    const auto& endpoint = d.server_workload.service_endpoint;
    return endpoint ? endpoint->application_protocol : none;
}

}  // namespace velder::proxy
