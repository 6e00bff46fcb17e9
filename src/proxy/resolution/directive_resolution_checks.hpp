#pragma once
// The checks a resolved directive goes through before a connection uses it.
// They apply to cached directives too: a directive cached before a check
// existed, or one whose target went bad, never reaches a connection.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "directive/directive.hpp"

namespace velder::proxy {

inline constexpr const char* kResolversLogTarget = "korvel_proxy::resolvers";

// Logs (error, then debug) a directive without client workload, client
// workload id or client workload name. Never a failure: the directive is
// used as it is.
void check_client_workload(const directive::VelderDirective& directive);

// True for an IPv4 or IPv6 address in standard text form (no brackets, no
// zone) or a host name of ASCII letters, digits, '-' and '.': 1 to 253
// characters, every label 1 to 63 characters and not starting or ending
// with '-'.
bool is_valid_target_host(std::string_view host);

// Nothing when the directive has no service endpoint or its host is valid;
// else "Invalid hostname <host>", which is also logged at error.
tl::expected<void, std::string> validate_target_hostname(const directive::VelderDirective& directive);

// Nothing when the directive has no service endpoint or its host equals
// `request_target_host` byte for byte; else the mismatch message. Logs
// nothing: the caller decides.
tl::expected<void, std::string> directive_host_mismatch_message(const directive::VelderDirective& directive,
                                                                 std::string_view request_target_host);

}  // namespace velder::proxy
