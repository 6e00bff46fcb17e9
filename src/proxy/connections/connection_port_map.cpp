#include "proxy/connections/connection_port_map.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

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

bool is_own_listener_address(const net::SocketAddress& address, const ProxyPortMap& ports) {
    if (!net::is_loopback(address.ip)) return false;
    for (const auto& [name, port] : ports) {
        if (port == address.port) return true;
    }
    return false;
}

bool is_own_listener_address(const net::SocketAddress& address) {
    return is_own_listener_address(address, proxy_ports());
}

}  // namespace velder::proxy
