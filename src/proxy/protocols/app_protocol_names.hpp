#pragma once
// A directive names its server's application protocol as free text; events
// carry it as a ConnectionProtocol.
#include <optional>
#include <string>

#include "directive/directive.hpp"
#include "proxy/protocols/protocol_kinds.hpp"

namespace velder::proxy {

// Exact, case-sensitive match: "HTTP", "MySQL", "Redis", "Postgres" and
// "PostgreSQL", "Redshift" and "Amazon Redshift", "Snowflake". No text, or
// any other text ("http", "HTTPS", ""), is Unspecified.
ConnectionProtocol parse_connection_protocol(const std::optional<std::string>& text) noexcept;

// The application-protocol text of a directive's service endpoint; none when
// the server workload has no endpoint or the endpoint names no protocol.
const std::optional<std::string>& directive_application_protocol(const directive::VelderDirective& d) noexcept;

}  // namespace velder::proxy
