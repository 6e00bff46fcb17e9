#pragma once
// The target of a directive ("targetWorkload"): who it is, where it is
// reached, the action, the filters (inject section) and its collect list.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "directive/inject.hpp"
#include "json/json.hpp"
#include "types/collect_request.hpp"

namespace velder::directive {

// JSON "fullVerification" / "noVerification" (or {"noVerification": null}).
enum class TlsCertificateVerificationMode : std::uint8_t { FullVerification, NoVerification };

// JSON "forward" (or {"forward": null}).
enum class DirectiveAction : std::uint8_t { Forward };

// Keys: "applicationProtocol" (free display text), "transportProtocol"*,
// "host"*, "port"* (integer 0-65535), "tls" (null = false),
// "tlsCertificateVerificationMode" (absent = FullVerification, null rejected).
// Array form: 4 to 6 values.
struct VelderDirectiveServerWorkloadServiceEndpoint {
    std::optional<std::string> application_protocol;
    std::string transport_protocol;
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    TlsCertificateVerificationMode tls_certificate_verification_mode = TlsCertificateVerificationMode::FullVerification;
    bool operator==(const VelderDirectiveServerWorkloadServiceEndpoint&) const = default;
};

// Keys: "id", "name", "serviceEndpoint", "action"*, "filters", "collect";
// array form: exactly 6 values.
struct VelderDirectiveServerWorkload {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<VelderDirectiveServerWorkloadServiceEndpoint> service_endpoint;
    DirectiveAction action = DirectiveAction::Forward;
    std::optional<VelderDirectiveFilters> filters;
    std::optional<std::vector<types::CollectRequest>> collect;
    bool operator==(const VelderDirectiveServerWorkload&) const = default;
};

const json::Enum<TlsCertificateVerificationMode>& json_enum(const TlsCertificateVerificationMode*);
const json::Enum<DirectiveAction>& json_enum(const DirectiveAction*);
const json::Record<VelderDirectiveServerWorkloadServiceEndpoint>& json_record(
    const VelderDirectiveServerWorkloadServiceEndpoint*);
const json::Record<VelderDirectiveServerWorkload>& json_record(const VelderDirectiveServerWorkload*);

}  // namespace velder::directive
