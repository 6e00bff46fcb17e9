// The proxy port map (default until stored, stored once) and the
// own-listener test the loop checks rely on.
#include "proxy/connections/connection_port_map.hpp"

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
    const ProxyPortMap ports = make_proxy_port_map(9000);
    struct Case {
        const char* address;
        bool own;
    };
    const Case cases[] = {
        {"127.0.0.1:9000", true},   {"127.1.2.3:38080", true},     {"[::1]:38080", true},
        {"[::1]:9000", true},       {"127.0.0.1:8000", false},     {"10.0.0.1:9000", false},
        {"[::ffff:127.0.0.1]:9000", false}, {"[::]:9000", false}, {"128.0.0.1:9000", false},
        {"[::2]:9000", false},      {"0.0.0.0:9000", false},
    };
    for (const auto& c : cases) {
        auto address = net::parse_socket_address(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(is_own_listener_address(*address, ports), c.own) << c.address;
    }
    // The process-wide form reads the default map here.
    EXPECT_TRUE(is_own_listener_address(*net::parse_socket_address("127.0.0.1:8000")));
    EXPECT_FALSE(is_own_listener_address(*net::parse_socket_address("127.0.0.1:9000")));
}

}  // namespace
}  // namespace velder::proxy
