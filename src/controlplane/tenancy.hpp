#pragma once
// The agent's tenant and the base domain of its control plane, taken from
// the access token's issuer ("https://<tenant>.id.<base>"), and the host
// URLs formed from them.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velder::controlplane {

struct Tenancy {
    std::string tenant;
    std::string base_domain;  // may carry a port or a path: used verbatim

    bool operator==(const Tenancy&) const = default;
};

// "https://" + tenant + ".api." + base domain: registration posts below it.
std::string api_url(const Tenancy& tenancy);
// "https://" + tenant + ".ec." + base domain: the command service.
std::string ec_url(const Tenancy& tenancy);
// "https://" + tenant + ".id." + base domain: the identity host.
std::string id_url(const Tenancy& tenancy);

// The issuer pattern, applied unanchored: the tenant is the shortest text
// between the first "//" and the next ".id" plus any one character, the base
// domain the rest. The result is refused (with a text saying why) unless the
// api and ec URLs parse as https URLs without user information whose host is
// exactly tenant ".api."/".ec." plus the base domain's host part, the tenant
// being a single DNS label and the base domain holding none of "@", "\", "#"
// or "?": a claim cannot steer the agent's requests to another host or cut
// off the path that callers append.
tl::expected<Tenancy, std::string> tenancy_from_issuer(std::string_view issuer);

}  // namespace velder::controlplane
