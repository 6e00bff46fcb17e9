// Turning "host:port" into one socket address: IP literals without a
// lookup, the first of several addresses, and the lookup's failures.
#include "proxy/resolution/server_dns_forward_lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "testing/mock_dns_forward_lookup.hpp"

namespace velder::proxy {
namespace {

net::SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return {net::Ipv4Address{a, b, c, d}, port};
}

struct DnsForwardLookupTest : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};

    ResolveResult resolve(std::string target, HostLookup lookup) {
        return runtime::block_on(rt, resolve_first_address(std::move(target), std::move(lookup)));
    }
};

TEST_F(DnsForwardLookupTest, IpLiteralsAreUsedWithoutALookup) {
    auto never = [](const std::string& host, std::uint16_t) -> HostLookupResult {
        ADD_FAILURE() << "looked up " << host;
        return std::vector<net::SocketAddress>{};
    };
    EXPECT_EQ(resolve("10.0.0.5:5432", never).value(), v4(10, 0, 0, 5, 5432));
    net::Ipv6Address loopback6{};
    loopback6[15] = 1;
    EXPECT_EQ(resolve("[::1]:443", never).value(), (net::SocketAddress{loopback6, 443}));
}

TEST_F(DnsForwardLookupTest, NamesGiveTheFirstAddressListed) {
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    auto several = [&asked](const std::string& host, std::uint16_t port) -> HostLookupResult {
        asked.emplace_back(host, port);
        return std::vector{v4(10, 1, 0, 2, port), v4(10, 1, 0, 1, port)};
    };
    EXPECT_EQ(resolve("db.internal:5432", several).value(), v4(10, 1, 0, 2, 5432));
    // An IPv6 text without brackets splits at its last colon, as a name would.
    EXPECT_EQ(resolve("::1:80", several).value(), v4(10, 1, 0, 2, 80));
    const std::vector<std::pair<std::string, std::uint16_t>> expected = {{"db.internal", 5432}, {"::1", 80}};
    EXPECT_EQ(asked, expected);
}

TEST_F(DnsForwardLookupTest, FailuresKeepTheirText) {
    auto failing = [](const std::string&, std::uint16_t) -> HostLookupResult {
        return tl::unexpected(
            ServerWorkloadError{"failed to lookup address information: Name or service not known", {}});
    };
    auto empty = [](const std::string&, std::uint16_t) -> HostLookupResult {
        return std::vector<net::SocketAddress>{};
    };
    struct Case {
        std::string target;
        HostLookup lookup;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nowhere.internal:80", failing, "failed to lookup address information: Name or service not known"},
        {"db.internal:5432", empty, "Unable to resolve an address for: db.internal:5432"},
        {"db.internal", empty, "invalid socket address"},
        {"db.internal:", empty, "invalid port value"},
        {"db.internal:65536", empty, "invalid port value"},
        {"db.internal:+80", empty, "invalid port value"},
    };
    for (const auto& c : cases) {
        auto r = resolve(c.target, c.lookup);
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error().display(), c.text) << c.target;
    }
}

// The system resolver, on a name the hosts file answers: the first of its
// addresses, with the port given.
TEST_F(DnsForwardLookupTest, ProductionLookupUsesTheSystemOrder) {
    auto system = system_host_lookup("localhost", 8080);
    ASSERT_TRUE(system) << system.error().display();
    ASSERT_FALSE(system->empty());
    auto dns = new_dns_forward_lookup();
    auto first = runtime::block_on(rt, dns->resolve("localhost:8080"));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, system->front());
    EXPECT_EQ(first->port, 8080);
}

}  // namespace
}  // namespace velder::proxy
