#pragma once
// The directive: the control plane's answer for one connection of a client
// workload (which target, which credentials and how, what to collect, which
// zarv functions may run). Read once from JSON, never changed afterwards;
// every record owns its parts, so a copy is a deep copy.
//
// JSON keys: "version"*, "id"*, "resourceSetId", "issuedAt"*,
// "expirationTime"*, "clientWorkload", "targetWorkload"*, "error", "agent",
// "zarvFunctions" (* required); or an array of exactly these ten values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "directive/directive_error.hpp"
#include "directive/server_workload.hpp"
#include "json/json.hpp"
#include "types/collect_request.hpp"
#include "types/zarv_function.hpp"

namespace velder::directive {

// Keys "id", "name", "tls" (null or absent = false); array form 2 or 3 values.
struct ClientWorkload {
    std::optional<std::string> id;
    std::optional<std::string> name;
    bool tls = false;
    bool operator==(const ClientWorkload&) const = default;
};

// "Info"/"info", "Warning"/"warning", "Error"/"error" (or {"info": null}).
enum class EventSeverity : std::uint8_t { Info, Warning, Error };

// "Info", "Warning", "Error".
std::string_view event_severity_text(EventSeverity s) noexcept;

struct ErrorMessage {
    std::string message;
    EventSeverity severity = EventSeverity::Info;
    bool operator==(const ErrorMessage&) const = default;
};

// Key "collect" (required array).
struct Agent {
    std::vector<types::CollectRequest> collect_requests;
    bool operator==(const Agent&) const = default;
};

struct VelderDirective {
    std::string version;
    std::string id;
    std::optional<std::string> resource_set_id;
    std::string issued_at;
    std::string expiration_time;
    std::optional<ClientWorkload> client_workload;
    VelderDirectiveServerWorkload server_workload;  // JSON "targetWorkload"
    std::optional<ErrorMessage> error;
    std::optional<Agent> agent;
    std::optional<std::vector<types::ZarvFunction>> zarv_functions;
    bool operator==(const VelderDirective&) const = default;
};

// Reads one directive from its JSON text (whitespace around it only). The
// nesting limit of 127 open arrays and objects counts from the directive's
// own object; skipped unknown members are exempt.
tl::expected<VelderDirective, DirectiveError> parse_velder_directive(std::string_view text);
// The same rules over a buffered value (errors without positions).
tl::expected<VelderDirective, DirectiveError> parse_velder_directive_from_value(const json::Value& value);

std::string directive_id(const VelderDirective& d);
// The service endpoint's host; none without an endpoint.
std::optional<std::string> directive_target_host(const VelderDirective& d);
// host + ":" + port, the host as stored (no brackets around IPv6): "::1:443".
std::optional<std::string> directive_target_address(const VelderDirective& d);

// A deep copy sharing nothing with `d`.
VelderDirective clone_velder_directive(const VelderDirective& d);

// The (id, name) of a copy of the directive's server workload; none without a
// directive.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> clone_directive_server_workload(
    const VelderDirective* d);

// The diagnostic form, for messages about internal failures only (never a
// log line). Credential-bearing values print as ***REDACTED***.
std::string debug_text(const VelderDirective& d);

const json::Enum<EventSeverity>& json_enum(const EventSeverity*);
const json::Record<ClientWorkload>& json_record(const ClientWorkload*);
const json::Record<ErrorMessage>& json_record(const ErrorMessage*);
const json::Record<Agent>& json_record(const Agent*);
const json::Record<VelderDirective>& json_record(const VelderDirective*);

}  // namespace velder::directive
