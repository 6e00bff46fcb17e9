#pragma once
// The issuer domains whose tokens the agent accepts: the two control-plane
// domains built in, then the hosts of the `trusted_issuer_domains` option.
//
//   auto domains = trusted_domains_with_extra(global_args()->trusted_issuer_domains);
//   if (!is_trusted_issuer(domains, claims.iss)) ...
#include <string_view>
#include <vector>

#include "net/host.hpp"

namespace velder::controlplane {

// "korvel.cloud" and "korvel-eng.cloud", parsed anew on every call.
std::vector<net::Host> default_trusted_domains();

// The built-in domains followed by copies of `extra`, in order (duplicates kept).
std::vector<net::Host> trusted_domains_with_extra(const std::vector<net::Host>& extra);

// True when `issuer` is an absolute http(s) URL whose host is, or lies under,
// a domain entry of the list, or is the same address as an address entry.
// Port, path, query and user information play no part. Never fails.
bool is_trusted_issuer(const std::vector<net::Host>& domains, std::string_view issuer);

}  // namespace velder::controlplane
