#pragma once
// The host's network adapters from getifaddrs(), blocking.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace velder::platform {

struct NetworkAdapter {
    std::string name;  // the kernel's interface name
    bool loopback = false;
    std::optional<std::array<std::uint8_t, 6>> mac;  // the link address, zero-filled when shorter
    std::vector<std::array<std::uint8_t, 4>> ipv4;
    std::vector<std::array<std::uint8_t, 16>> ipv6;  // without zone
};

// Every adapter in interface-index order, alias addresses joined to their
// interface, addresses in the order the kernel lists them. Fails with the
// system's error text when the enumeration fails.
tl::expected<std::vector<NetworkAdapter>, std::string> list_network_adapters();

}  // namespace velder::platform
