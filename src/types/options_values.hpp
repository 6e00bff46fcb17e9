#pragma once

// Value parsers the option table attaches, and the two defaults computed from
// the environment when the options are defined.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "net/host.hpp"
#include "net/ip.hpp"
#include "net/url.hpp"
#include "types/cli_command.hpp"
#include "types/enums.hpp"

namespace velder::types {

// Option texts matched in variant order, ASCII case folded when the option
// carries the ignore-case setting; the error lists the possible values.
tl::expected<VelderDeploymentModel, cli::ValueError> deployment_model_value_parser(std::string_view raw,
                                                                                   const cli::OptionDef& def);
tl::expected<LogLevel, cli::ValueError> log_level_value_parser(std::string_view raw, const cli::OptionDef& def);

// Exactly "sigkill" or "immediate"; any other text is AwaitSigkill after a
// warning (target korvel_types), formatted only when warnings pass.
TerminationStrategy parse_termination_strategy(std::string_view text);

// An absolute WHATWG URL whose scheme is http or https.
tl::expected<net::Url, cli::ValueError> parse_mostrin_url(std::string_view raw, const cli::OptionDef& def);

// A WHATWG host (domain, IPv4 or IPv6); the error is the full message
// "Invalid trusted issuer domain '<text>': <reason>. Please provide a valid domain.".
tl::expected<net::Host, std::string> parse_trusted_issuer_domain(std::string_view text);

// KORVEL_LOG when set (unchanged, even when not UTF-8), else "info".
std::string default_log_level_text(const cli::EnvLookup& env);
// KORVEL_HTTP_IDLE_TIMEOUT_SEC (singular) when set, else `fallback`.
std::string default_http_idle_timeout_text(const cli::EnvLookup& env, std::string_view fallback);

// The same parsers in the option table's form.
namespace value_parsers {
cli::ValueParser deployment_model();  // VelderDeploymentModel
cli::ValueParser log_level();         // LogLevel
cli::ValueParser termination_strategy();  // TerminationStrategy
cli::ValueParser mostrin_url();       // net::Url
cli::ValueParser trusted_issuer_domain();  // net::Host
cli::ValueParser absolute_url();      // net::Url, any scheme
cli::ValueParser ipv4();              // net::Ipv4Address, dotted decimal
cli::ValueParser socket_address();    // net::SocketAddress, "a.b.c.d:port" or "[v6]:port"
}  // namespace value_parsers

}  // namespace velder::types
