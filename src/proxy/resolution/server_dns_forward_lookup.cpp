#include "proxy/resolution/server_dns_forward_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "proxy/resolution/host_lookup_pool.hpp"

namespace velder::proxy {
namespace {

std::optional<net::SocketAddress> from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        net::Ipv4Address ip{};
        std::memcpy(ip.data(), &in->sin_addr, ip.size());
        return net::SocketAddress{ip, ntohs(in->sin_port)};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        net::Ipv6Address ip{};
        std::memcpy(ip.data(), &in6->sin6_addr, ip.size());
        return net::SocketAddress{ip, ntohs(in6->sin6_port)};
    }
    return std::nullopt;
}

class SystemDnsForwardLookup final : public DnsForwardLookup {
public:
    boost::asio::awaitable<ResolveResult> resolve(std::string target) override {
        co_return co_await resolve_first_address(std::move(target), system_host_lookup);
    }
};

}  // namespace

HostLookupResult system_host_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return tl::unexpected(ServerWorkloadError{"failed to lookup address information: " + reason, {}});
    }
    std::vector<net::SocketAddress> found;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (auto address = from_sockaddr(ai->ai_addr)) found.push_back(*address);
    }
    ::freeaddrinfo(list);
    return found;
}

tl::expected<std::pair<std::string, std::uint16_t>, ServerWorkloadError> split_host_port(std::string_view target) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) {
        return tl::unexpected(ServerWorkloadError{"invalid socket address", {}});
    }
    const std::string_view port_text = target.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) {
        return tl::unexpected(ServerWorkloadError{"invalid port value", {}});
    }
    return std::pair{std::string(target.substr(0, colon)), port};
}

boost::asio::awaitable<ResolveResult> resolve_first_address(std::string target, HostLookup lookup) {
    if (auto literal = net::parse_socket_address(target)) co_return *literal;
    auto parts = split_host_port(target);
    if (!parts) co_return tl::unexpected(parts.error());
    auto looked_up = co_await host_lookup_pool().lookup(parts->first, parts->second, std::move(lookup));
    if (!looked_up) co_return tl::unexpected(std::move(looked_up.error()));
    if (looked_up->empty()) {
        co_return tl::unexpected(ServerWorkloadError{"Unable to resolve an address for: " + target, {}});
    }
    co_return looked_up->front();
}

std::shared_ptr<DnsForwardLookup> new_dns_forward_lookup() { return std::make_shared<SystemDnsForwardLookup>(); }

}  // namespace velder::proxy
