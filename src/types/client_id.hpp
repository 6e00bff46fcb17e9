#pragma once
// The text form of an SDK client identifier issued by a tenant's trust
// provider: korvel:<stack>:<tenant>:identity:<id type>:<uuid>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace velder::types {

enum class ClientIdentityKind : std::uint8_t {
    GcpIdtoken,
    GitlabIdtoken,
    GithubIdtoken,
    TerraformIdtoken,
    OidcIdToken,
};

// "gcp_idtoken", "gitlab_idtoken", "github_idtoken", "terraform_idtoken", "oidc_id_token".
std::string_view client_identity_kind_text(ClientIdentityKind kind) noexcept;

// The kind of identity token, with its own copy of the uuid.
struct ClientIdentityType {
    ClientIdentityKind kind;
    std::string uuid;
    bool operator==(const ClientIdentityType&) const = default;
};

struct ClientId {
    ClientIdentityType identity_type;
    std::string stack;
    std::string tenant;
    std::string id_type;  // exactly as it stood in the text
    std::string uuid;
    bool operator==(const ClientId&) const = default;
};

// Exact, case-sensitive kind text; else "Unrecognized client identity type: " + text.
tl::expected<ClientIdentityType, std::string> parse_client_identity_type(std::string_view id_type,
                                                                         std::string_view uuid);

// Six ":"-separated parts (empty ones count), the first exactly "korvel";
// the fourth is not examined.
tl::expected<ClientId, std::string> parse_client_id(std::string_view text);

tl::expected<ClientId, std::string> new_client_id(std::string stack, std::string tenant,
                                                  std::string id_type, std::string uuid);

// "korvel:" stack ":" tenant ":identity:" id_type ":" uuid.
std::string fmt_client_id(const ClientId& id);

}  // namespace velder::types

template <>
struct fmt::formatter<velder::types::ClientId> : fmt::formatter<std::string_view> {
    auto format(const velder::types::ClientId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velder::types::fmt_client_id(id), ctx);
    }
};
