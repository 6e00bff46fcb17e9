#pragma once
// The proxy port map: protocol name -> port of the agent's own listeners.
//
//   init_proxy_ports(options->http_server_port);     // start-up, once, before any listener
//   std::uint16_t port = proxy_ports().at(kHttpPortName);
//   if (is_own_listener_address(peer)) refuse();     // loop checks
//
// Until start-up stores the map, readers see the default one
// ({"http": 8000, "all_traffic": 38080}). "all_traffic" never gets a
// listener: it is there only so that loop checks treat it as ours.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "net/ip.hpp"

namespace velder::proxy {

using ProxyPortMap = std::map<std::string, std::uint16_t>;

inline constexpr const char* kHttpPortName = "http";
inline constexpr const char* kAllTrafficPortName = "all_traffic";
inline constexpr std::uint16_t kDefaultHttpPort = 8000;
inline constexpr std::uint16_t kAllTrafficPort = 38080;

ProxyPortMap make_proxy_port_map(std::uint16_t http_port);

// A map that is stored at most once and read without locking afterwards.
class ProxyPortCell {
public:
    // False when a map was stored already (the first one stays).
    bool store(std::uint16_t http_port);
    // The stored map, else the default map.
    const ProxyPortMap& get() const;

private:
    std::mutex store_lock_;
    std::optional<ProxyPortMap> stored_;
    std::atomic<bool> ready_{false};
};

// Stores the process-wide map; a second call stops the process (a start-up
// sequence that runs twice is a programming error).
void init_proxy_ports(std::uint16_t http_port);
// The process-wide map (the default one until init_proxy_ports).
const ProxyPortMap& proxy_ports();

// True when the port is one of the map's ports and the IP is IPv4 loopback
// (127.0.0.0/8) or exactly ::1. An IPv4-mapped loopback (::ffff:127.0.0.1)
// does not count.
bool is_own_listener_address(const net::SocketAddress& address, const ProxyPortMap& ports);
bool is_own_listener_address(const net::SocketAddress& address);

}  // namespace velder::proxy
