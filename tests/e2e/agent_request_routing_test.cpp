// Where the built agent sends a workload's request, and what the server
// receives: the target byte for byte as the workload wrote it, the server
// an absolute-form target names (never another one a Host names), one Host
// only, and CONNECT hosts of visible ASCII. Recording servers on loopback
// keep every request exactly as it arrived.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "raw_client.hpp"
#include "recording_upstream.hpp"
#include "support/eventually.hpp"
#include "support/reserved_port.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;

// An unregistered agent (its control plane refuses at once): requests go
// on without a directive, where the request itself says.
struct ForwardingAgent {
    ForwardingAgent() : service(support::held_port()), proxy(support::held_port()) {
        agent.emplace(std::vector<std::string>{VELDER_AGENT_PATH, "--mostrin-url", "http://127.0.0.1:9",
                                               "--service-port", std::to_string(service), "--http-server-port",
                                               std::to_string(proxy), "--registration-buffer", "0"});
    }
    bool serving() const {
        return support::eventually([&] { return RawClient(proxy).connected(); }, 30s, 100ms);
    }
    std::uint16_t service, proxy;
    std::optional<LoggedAgent> agent;
};

TEST(RequestRouting, TheServerGetsTheTargetAsSentFromTheAuthorityTheTargetNames) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    RecordingUpstream named;  // the server the target names
    RecordingUpstream other;  // a server only a Host names
    ForwardingAgent agent;
    ASSERT_TRUE(agent.serving()) << agent.agent->log();
    const std::string a = "127.0.0.1:" + std::to_string(named.port());
    const std::string b = "127.0.0.1:" + std::to_string(other.port());

    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string target;  // what `named` must receive; empty: nothing reaches any server
    };
    const std::vector<Case> cases = {
        {"dot segments", "GET http://" + a + "/x/../y/./z HTTP/1.1\r\nHost: " + a + "\r\n\r\n", 200, "/x/../y/./z"},
        {"backslash, quotes and angle brackets",
         "GET http://" + a + "/a\\b\"c'<d>{e}|^` HTTP/1.1\r\nHost: " + a + "\r\n\r\n", 200, "/a\\b\"c'<d>{e}|^`"},
        {"percent-encoding kept as written",
         "GET http://" + a + "/%2e%2E/a%2Fb/%7e~?q=a%20b+c&x=%zz HTTP/1.1\r\nHost: " + a + "\r\n\r\n", 200,
         "/%2e%2E/a%2Fb/%7e~?q=a%20b+c&x=%zz"},
        {"no path", "GET http://" + a + "?q=1 HTTP/1.1\r\nHost: " + a + "\r\n\r\n", 200, "/?q=1"},
        {"Host naming another port", "GET http://" + a + "/p HTTP/1.1\r\nHost: " + b + "\r\n\r\n", 400, ""},
        {"Host without the target's port", "GET http://" + a + "/p HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, ""},
        {"two Hosts", "GET http://" + a + "/p HTTP/1.1\r\nHost: " + a + "\r\nHost: " + b + "\r\n\r\n", 400, ""},
        {"two Hosts, origin form", "GET /p HTTP/1.1\r\nHost: " + a + "\r\nHost: " + b + "\r\n\r\n", 400, ""},
        {"CONNECT to a host that is not ASCII", "CONNECT h\xC3\xA9\xFF:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = named.requests().size();
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.bytes));
        const auto response = client.read_response(30s);
        ASSERT_TRUE(response) << "no answer";
        EXPECT_EQ(status_of(*response), c.status) << *response;
        const auto received = named.requests();
        if (c.target.empty()) {
            EXPECT_EQ(received.size(), before);
            continue;
        }
        ASSERT_EQ(received.size(), before + 1);
        const RawRequest r = parse_raw_request(received.back());
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.count("host"), 1u);
        EXPECT_EQ(r.header("host"), a);
    }
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace velder::e2e
