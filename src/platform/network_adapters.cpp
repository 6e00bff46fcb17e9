#include "platform/network_adapters.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace velder::platform {

tl::expected<std::vector<NetworkAdapter>, std::string> list_network_adapters() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return tl::unexpected("getifaddrs failed: " + std::string(std::strerror(errno)));
    // Keyed by interface index so that the result is in index order; an alias
    // ("eth0:1") shares its interface's index and joins its addresses.
    std::map<unsigned, NetworkAdapter> by_index;
    std::map<std::string, unsigned> index_of;
    unsigned unknown = 1u << 30;  // interfaces whose index cannot be read go last
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        std::string name(a->ifa_name);
        if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        unsigned index = 0;
        if (auto known = index_of.find(name); known != index_of.end()) {
            index = known->second;
        } else {
            index = ::if_nametoindex(name.c_str());
            if (index == 0) index = unknown++;
            index_of.emplace(name, index);
        }
        auto& adapter = by_index[index];
        adapter.name = name;
        if ((a->ifa_flags & IFF_LOOPBACK) != 0) adapter.loopback = true;
        if (a->ifa_addr == nullptr) continue;
        switch (a->ifa_addr->sa_family) {
            case AF_INET: {
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                std::array<std::uint8_t, 4> bytes{};
                std::memcpy(bytes.data(), &in->sin_addr, 4);
                adapter.ipv4.push_back(bytes);
                break;
            }
            case AF_INET6: {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                std::array<std::uint8_t, 16> bytes{};
                std::memcpy(bytes.data(), &in6->sin6_addr, 16);
                adapter.ipv6.push_back(bytes);
                break;
            }
            case AF_PACKET: {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
                std::array<std::uint8_t, 6> mac{};
                std::copy_n(ll->sll_addr, std::min<std::size_t>(ll->sll_halen, 6), mac.begin());
                adapter.mac = mac;
                break;
            }
            default:
                break;
        }
    }
    ::freeifaddrs(list);
    std::vector<NetworkAdapter> out;
    out.reserve(by_index.size());
    for (auto& entry : by_index) out.push_back(std::move(entry.second));
    return out;
}

}  // namespace velder::platform
