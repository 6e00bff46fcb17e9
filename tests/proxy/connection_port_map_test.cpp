// The proxy port map (default until stored, stored once) and the
// own-listener test the loop checks rely on.
#include "proxy/connection_port_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velder::proxy {
namespace {

const ProxyPortMap kDefaultMap{{"http", 8000}, {"all_traffic", 38080}};

TEST(ConnectionPortMap, DefaultUntilStoredThenFixed) {
    ProxyPortCell cell;
    EXPECT_EQ(cell.get(), kDefaultMap);

    EXPECT_TRUE(cell.store(9000));
    const ProxyPortMap stored{{"http", 9000}, {"all_traffic", 38080}};
    EXPECT_EQ(cell.get(), stored);

    // The first map stays; the caller learns it was refused.
    EXPECT_FALSE(cell.store(9100));
    EXPECT_EQ(cell.get(), stored);

    // Nothing in this test program stores the process-wide map.
    EXPECT_EQ(proxy_ports(), kDefaultMap);
}

TEST(ConnectionPortMapDeathTest, SecondInitStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child dies only if the first init was stored and the second one is fatal.
    EXPECT_DEATH(
        {
            init_proxy_ports(9000);
            if (proxy_ports().at("http") == 9000 && proxy_ports().at("all_traffic") == 38080) init_proxy_ports(9001);
        },
        "the proxy port map is already set");
}

TEST(ConnectionPortMap, OwnListenerAddresses) {
    const net::IpAddress interface_ip = net::Ipv4Address{10, 0, 0, 5};
    const OwnListenerSet loopback_listener{{9000, 38080, 51234}, net::Ipv4Address{127, 0, 0, 1}, {interface_ip}};
    const OwnListenerSet interface_listener{{9000}, interface_ip, {}};
    const OwnListenerSet any_listener{{9000}, net::Ipv4Address{0, 0, 0, 0}, {interface_ip}};
    struct Case {
        const char* address;
        const OwnListenerSet* own;
        bool expected;
    };
    const Case cases[] = {
        {"127.0.0.1:9000", &loopback_listener, true},
        {"127.1.2.3:38080", &loopback_listener, true},
        {"[::1]:38080", &loopback_listener, true},
        {"127.0.0.1:51234", &loopback_listener, true},  // the service port
        {"[::ffff:127.0.0.1]:9000", &loopback_listener, true},
        {"0.0.0.0:9000", &loopback_listener, true},
        {"[::]:9000", &loopback_listener, true},
        {"[::ffff:0.0.0.0]:9000", &loopback_listener, true},
        {"127.0.0.1:8000", &loopback_listener, false},
        {"128.0.0.1:9000", &loopback_listener, false},
        {"[::2]:9000", &loopback_listener, false},
        // An interface address counts only when a listener is bound to it.
        {"10.0.0.5:9000", &loopback_listener, false},
        {"10.0.0.5:9000", &interface_listener, true},
        {"[::ffff:10.0.0.5]:9000", &interface_listener, true},
        {"10.0.0.6:9000", &interface_listener, false},
        {"127.0.0.1:9000", &interface_listener, true},
        {"10.0.0.5:9000", &any_listener, true},
        {"10.0.0.6:9000", &any_listener, false},
        {"10.0.0.5:9001", &any_listener, false},
    };
    for (const auto& c : cases) {
        auto address = net::parse_socket_address(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(is_own_listener_address(*address, *c.own), c.expected) << c.address;
    }
}

// The process-wide form: the default map, the default service and metrics
// ports, the default loopback listener.
TEST(ConnectionPortMap, ProcessWideOwnListenerAddresses) {
    for (std::uint16_t port : {8000, 38080, 51234, 9099}) {
        EXPECT_TRUE(is_own_listener_address(net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, port})) << port;
    }
    EXPECT_FALSE(is_own_listener_address(*net::parse_socket_address("127.0.0.1:9000")));
    EXPECT_FALSE(is_own_listener_address(*net::parse_socket_address("192.0.2.1:8000")));
    // Loopback is one of this host's interfaces.
    bool has_loopback = false;
    for (const auto& ip : local_interface_addresses()) has_loopback |= net::is_loopback(ip);
    EXPECT_TRUE(has_loopback);
}

}  // namespace
}  // namespace velder::proxy
