#pragma once
// The two protocol enumerations of a connection:
// - ConnectionProtocol: what a base context stores and connection events show
//   in their type ("postgres.", "http.request");
// - IdentifiedProtocol: what sniffing the first bytes of a passed-through
//   connection found ("identifiedProtocol" of its events).
#include <cstdint>
#include <optional>
#include <string_view>

namespace velder::proxy {

enum class ConnectionProtocol : std::uint8_t {
    Unspecified = 0,
    Postgres = 1,
    Redshift = 2,
    Mysql = 3,
    Http = 4,
    Redis = 5,
    Snowflake = 6,
};

// "unspecified", "postgres", "redshift", "mysql", "http", "redis", "snowflake".
std::string_view connection_protocol_text(ConnectionProtocol p) noexcept;

enum class IdentifiedProtocol : std::uint8_t { Http = 0, Postgres = 1, Redis = 2, Mysql = 3 };

// "http", "postgres", "redis", "mysql".
std::string_view identified_protocol_text(IdentifiedProtocol p) noexcept;

// The variant names, for diagnostic texts: "Http", "Postgres", "Redis", "Mysql".
std::string_view identified_protocol_name(IdentifiedProtocol p) noexcept;

}  // namespace velder::proxy
