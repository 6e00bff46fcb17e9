#include "controlplane/trusted_issuer.hpp"

#include <stdexcept>

#include "net/url.hpp"

namespace velder::controlplane {

namespace {

constexpr std::string_view kBuiltInDomains[] = {"korvel.cloud", "korvel-eng.cloud"};

// A domain host lies under a domain entry when equal to it or when it ends
// with "." + entry, so a label glued to the entry's text does not count.
bool host_matches(const net::Host& host, const net::Host& entry) {
    switch (host.kind()) {
        case net::HostKind::Domain: {
            if (!entry.is_domain() || entry.name().empty()) return false;
            const std::string& h = host.name();
            const std::string& e = entry.name();
            if (h == e) return true;
            return h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
                   h[h.size() - e.size() - 1] == '.';
        }
        case net::HostKind::Ipv4:
            return entry.kind() == net::HostKind::Ipv4 && entry.ipv4_address() == host.ipv4_address();
        case net::HostKind::Ipv6:
            return entry.kind() == net::HostKind::Ipv6 && entry.ipv6_address() == host.ipv6_address();
        case net::HostKind::Opaque:
            return false;
    }
    return false;
}

}  // namespace

std::vector<net::Host> default_trusted_domains() {
    std::vector<net::Host> domains;
    domains.reserve(std::size(kBuiltInDomains));
    for (std::string_view text : kBuiltInDomains) {
        auto host = net::parse_host(text);
        if (!host) throw std::logic_error("built-in trusted issuer domain does not parse");
        domains.push_back(std::move(*host));
    }
    return domains;
}

std::vector<net::Host> trusted_domains_with_extra(const std::vector<net::Host>& extra) {
    auto domains = default_trusted_domains();
    domains.insert(domains.end(), extra.begin(), extra.end());
    return domains;
}

bool is_trusted_issuer(const std::vector<net::Host>& domains, std::string_view issuer) {
    auto url = net::Url::parse(issuer);
    if (!url) return false;
    if (url->scheme() != "http" && url->scheme() != "https") return false;
    if (!url->host()) return false;
    for (const auto& entry : domains) {
        if (host_matches(*url->host(), entry)) return true;
    }
    return false;
}

}  // namespace velder::controlplane
