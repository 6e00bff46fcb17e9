#pragma once
// The proxy port map: protocol name -> port of the agent's own listeners.
//
//   init_proxy_ports(options->http_server_port);     // start-up, once, before any listener
//   std::uint16_t port = proxy_ports().at(kHttpPortName);
//   if (is_own_listener_address(server)) refuse();   // loop checks
//
// Until start-up stores the map, readers see the default one
// ({"http": 8000, "all_traffic": 38080}). "all_traffic" never gets a
// listener: it is there only so that loop checks treat it as ours.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// An IPv4-mapped IPv6 address as its IPv4 address; others unchanged.
net::IpAddress ipv4_unmapped(const net::IpAddress& ip);

// What makes a socket address one of the agent's own listeners.
struct OwnListenerSet {
    // The port map's ports, `service_port` and, when enabled, `metrics_port`.
    std::vector<std::uint16_t> ports;
    // `velder_listener_ip`.
    net::IpAddress listener_ip = net::Ipv4Address{127, 0, 0, 1};
    // This host's interface addresses; read only for a 0.0.0.0 (or ::)
    // listener, which is reachable on every one of them.
    std::vector<net::IpAddress> local_addresses;
};

// Why a connection to one of the agent's own listeners is refused (the
// workload's answer and the event's reason).
inline constexpr const char* kSelfConnectReason = "Velder not allowed to connect to itself.";

// True when a server address would lead back into one of the agent's own
// listeners; seams take one so that tests can name their own.
using OwnListenerCheck = std::function<bool(const net::SocketAddress&)>;

// True when the port is one of the set's and the IP (an IPv4-mapped one read
// as its IPv4 address) is loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0,
// ::, which connect to this host), the listener's IP, or, for an unspecified
// listener, one of the local addresses.
bool is_own_listener_address(const net::SocketAddress& address, const OwnListenerSet& own);
// The same with the process-wide map and options; the local addresses are
// read only when the rest cannot decide.
bool is_own_listener_address(const net::SocketAddress& address);

// The ports of the process-wide set.
std::vector<std::uint16_t> own_listener_ports();
// The addresses of this host's interfaces (none when they cannot be read).
std::vector<net::IpAddress> local_interface_addresses();

}  // namespace velder::proxy
