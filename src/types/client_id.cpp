#include "types/client_id.hpp"

#include <array>
#include <vector>

namespace velder::types {
namespace {

constexpr std::array<std::pair<std::string_view, ClientIdentityKind>, 5> kKinds{{
    {"gcp_idtoken", ClientIdentityKind::GcpIdtoken},
    {"gitlab_idtoken", ClientIdentityKind::GitlabIdtoken},
    {"github_idtoken", ClientIdentityKind::GithubIdtoken},
    {"terraform_idtoken", ClientIdentityKind::TerraformIdtoken},
    {"oidc_id_token", ClientIdentityKind::OidcIdToken},
}};

constexpr std::string_view kFormatHelp =
    "This should be in the following format:\n"
    "korvel:<stack>:<tenant>:identity:<id type>:<uuid>\n"
    "Make sure to use the Zarv SDK Client ID from the Trust Provider in your Korvel Tenant and not "
    "a Client Workload ID.";

}  // namespace

std::string_view client_identity_kind_text(ClientIdentityKind kind) noexcept {
    for (const auto& [text, k] : kKinds)
        if (k == kind) return text;
    return {};
}

tl::expected<ClientIdentityType, std::string> parse_client_identity_type(std::string_view id_type,
                                                                         std::string_view uuid) {
    for (const auto& [text, kind] : kKinds)
        if (text == id_type) return ClientIdentityType{kind, std::string(uuid)};
    return tl::make_unexpected("Unrecognized client identity type: " + std::string(id_type));
}

tl::expected<ClientId, std::string> parse_client_id(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 6) return tl::make_unexpected(std::string(kFormatHelp));
    if (parts[0] != "korvel")
        return tl::make_unexpected("Expected 'korvel' client ID prefix. Observed '" +
                                   std::string(parts[0]) + "'.");
    auto identity = parse_client_identity_type(parts[4], parts[5]);
    if (!identity) return tl::make_unexpected(std::move(identity.error()));
    return ClientId{std::move(*identity), std::string(parts[1]), std::string(parts[2]),
                    std::string(parts[4]), std::string(parts[5])};
}

tl::expected<ClientId, std::string> new_client_id(std::string stack, std::string tenant,
                                                  std::string id_type, std::string uuid) {
    auto identity = parse_client_identity_type(id_type, uuid);
    if (!identity) return tl::make_unexpected(std::move(identity.error()));
    return ClientId{std::move(*identity), std::move(stack), std::move(tenant), std::move(id_type),
                    std::move(uuid)};
}

std::string fmt_client_id(const ClientId& id) {
    std::string out = "korvel:";
    out += id.stack;
    out += ':';
    out += id.tenant;
    out += ":identity:";
    out += id.id_type;
    out += ':';
    out += id.uuid;
    return out;
}

}  // namespace velder::types
