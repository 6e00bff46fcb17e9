#include "proxy/protocols/protocol_kinds.hpp"

namespace velder::proxy {

std::string_view connection_protocol_text(ConnectionProtocol p) noexcept {
    switch (p) {
        case ConnectionProtocol::Unspecified: return "unspecified";
        case ConnectionProtocol::Postgres: return "postgres";
        case ConnectionProtocol::Redshift: return "redshift";
        case ConnectionProtocol::Mysql: return "mysql";
        case ConnectionProtocol::Http: return "http";
        case ConnectionProtocol::Redis: return "redis";
        case ConnectionProtocol::Snowflake: return "snowflake";
    }
    return "unspecified";
}

std::string_view identified_protocol_text(IdentifiedProtocol p) noexcept {
    switch (p) {
        case IdentifiedProtocol::Http: return "http";
        case IdentifiedProtocol::Postgres: return "postgres";
        case IdentifiedProtocol::Redis: return "redis";
        case IdentifiedProtocol::Mysql: return "mysql";
    }
    return "http";
}

std::string_view identified_protocol_name(IdentifiedProtocol p) noexcept {
    switch (p) {
        case IdentifiedProtocol::Http: return "Http";
        case IdentifiedProtocol::Postgres: return "Postgres";
        case IdentifiedProtocol::Redis: return "Redis";
        case IdentifiedProtocol::Mysql: return "Mysql";
    }
    return "Http";
}

}  // namespace velder::proxy
