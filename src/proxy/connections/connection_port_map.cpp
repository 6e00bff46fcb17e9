#include "proxy/connections/connection_port_map.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <variant>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "types/options_store.hpp"

namespace velder::proxy {
namespace {

const ProxyPortMap& default_proxy_ports() {
    static const ProxyPortMap map = make_proxy_port_map(kDefaultHttpPort);
    return map;
}

ProxyPortCell& proxy_port_cell() {
    static ProxyPortCell cell;
    return cell;
}

}  // namespace

ProxyPortMap make_proxy_port_map(std::uint16_t http_port) {
    return ProxyPortMap{{kHttpPortName, http_port}, {kAllTrafficPortName, kAllTrafficPort}};
}

bool ProxyPortCell::store(std::uint16_t http_port) {
    std::lock_guard lock(store_lock_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    stored_.emplace(make_proxy_port_map(http_port));
    ready_.store(true, std::memory_order_release);
    return true;
}

const ProxyPortMap& ProxyPortCell::get() const {
    if (ready_.load(std::memory_order_acquire)) return *stored_;
    return default_proxy_ports();
}

void init_proxy_ports(std::uint16_t http_port) {
    if (!proxy_port_cell().store(http_port)) {
        std::fprintf(stderr, "the proxy port map is already set\n");
        std::abort();
    }
}

const ProxyPortMap& proxy_ports() { return proxy_port_cell().get(); }

net::IpAddress ipv4_unmapped(const net::IpAddress& ip) {
    if (const auto* v6 = std::get_if<net::Ipv6Address>(&ip); v6 && net::is_ipv4_mapped(*v6)) {
        return net::Ipv4Address{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
    }
    return ip;
}

namespace {

bool is_unspecified(const net::IpAddress& ip) {
    return ip == net::IpAddress{net::Ipv4Address{}} || ip == net::IpAddress{net::Ipv6Address{}};
}

bool has_own_port(const net::SocketAddress& address, const std::vector<std::uint16_t>& ports) {
    return std::find(ports.begin(), ports.end(), address.port) != ports.end();
}

// Everything but the interface list.
bool is_own_ip_without_interfaces(const net::IpAddress& ip, const net::IpAddress& listener_ip) {
    return net::is_loopback(ip) || is_unspecified(ip) || ip == ipv4_unmapped(listener_ip);
}

}  // namespace

bool is_own_listener_address(const net::SocketAddress& address, const OwnListenerSet& own) {
    if (!has_own_port(address, own.ports)) return false;
    const net::IpAddress ip = ipv4_unmapped(address.ip);
    if (is_own_ip_without_interfaces(ip, own.listener_ip)) return true;
    if (!is_unspecified(ipv4_unmapped(own.listener_ip))) return false;
    for (const auto& local : own.local_addresses) {
        if (ipv4_unmapped(local) == ip) return true;
    }
    return false;
}

std::vector<std::uint16_t> own_listener_ports() {
    std::vector<std::uint16_t> ports;
    for (const auto& [name, port] : proxy_ports()) ports.push_back(port);
    const auto args = types::global_args();
    ports.push_back(args->service_port);
    if (args->metrics_enabled) ports.push_back(args->metrics_port);
    return ports;
}

bool is_own_listener_address(const net::SocketAddress& address) {
    // Every forwarded request asks: the port alone settles most, without a
    // list of the ports made first.
    const types::VelderExternalArgs* args = &types::global_args_ref();
    bool own_port = address.port == args->service_port || (args->metrics_enabled && address.port == args->metrics_port);
    for (const auto& [name, port] : proxy_ports()) own_port = own_port || port == address.port;
    if (!own_port) return false;
    OwnListenerSet own;
    own.ports = own_listener_ports();
    own.listener_ip = args->velder_listener_ip;
    if (!has_own_port(address, own.ports)) return false;
    if (is_own_ip_without_interfaces(ipv4_unmapped(address.ip), own.listener_ip)) return true;
    if (is_unspecified(own.listener_ip)) own.local_addresses = local_interface_addresses();
    return is_own_listener_address(address, own);
}

std::vector<net::IpAddress> local_interface_addresses() {
    std::vector<net::IpAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            net::Ipv4Address a;
            std::memcpy(a.data(), &sin->sin_addr, 4);
            out.emplace_back(a);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            net::Ipv6Address a;
            std::memcpy(a.data(), &sin6->sin6_addr, 16);
            out.emplace_back(a);
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace velder::proxy
