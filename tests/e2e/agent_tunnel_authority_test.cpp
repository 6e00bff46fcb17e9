// A workload inside a decrypted CONNECT tunnel to tun.test, whose directive
// injects an API key, tries to have the agent hand that key to evil.test (a
// second TLS server on the same port) with Host and HTTP/2 :authority values
// that name tun.test only to a lax reader. The built agent refuses each one
// before anything reaches either server; plain requests for tun.test still
// get the key.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_against_fake.hpp"
#include "agent_process.hpp"
#include "httpclient/peers.hpp"
#include "raw_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/hosts_file.hpp"
#include "support/reserved_port.hpp"

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using fakecp::FakeControlPlane;
using fakecp::GrpcCall;
using fakecp::HttpRecord;
using fakecp::HttpReply;
using fakecp::HttpsServer;
using fakecp::Rpc;
using support::eventually;

constexpr const char* kSecret = "Key e2e-tunnel-secret";

// A process of this test (killed with the test at the latest).
struct Helper {
    httpclient::test::TempDir dir;
    std::optional<Child> child;
    ~Helper() {
        if (!child) return;
        child->signal(SIGINT);
        if (!child->wait(10s)) child->signal(SIGKILL);
    }
};

void start(Helper& h, std::vector<std::string> argv) {
    h.child.emplace(std::move(argv), clean_environment({}), h.dir.path());
    ASSERT_TRUE(eventually([&] { return h.child->stderr_text().find("listening on") != std::string::npos; }, 10s, 20ms))
        << h.child->stderr_text();
}

struct Outcome {
    int status = 0;      // 0: none
    bool reset = false;  // HTTP/2: the stream was reset
    std::string text;
};

class TunnelAuthority : public ::testing::Test {
protected:
    void SetUp() override {
        VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
        std::string why;
        if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace: " << why;
        // Both names resolve for the agent, each to its own server.
        auto hosts = fake.hosts_entries();
        hosts.push_back({"127.0.0.5", {"tun.test"}});
        hosts.push_back({"127.0.0.6", {"evil.test"}});
        fakecp::write_hosts_file(fake.hosts_file(), hosts);

        tun.emplace(fake.ca().issue_server({{"tun.test"}, {}}), "127.0.0.5");
        tun->set_handler("GET", "/x", [](const HttpRecord&) { return HttpReply::with_status(200, "tun"); });
        tun->start();
        port = tun->port();
        p = std::to_string(port);
        evil.emplace(fake.ca().issue_server({{"evil.test"}, {}}), "127.0.0.6", port);
        evil->set_handler("GET", "/x", [](const HttpRecord&) { return HttpReply::with_status(200, "evil"); });
        evil->start();

        // Tunnels to the port are decrypted, and their requests get the key.
        const std::string directive =
            R"({"version":"1.0.0","id":"d-tun","issuedAt":"t0","expirationTime":"t1",)"
            R"("clientWorkload":{"id":"cw","name":"client","tls":true},"targetWorkload":{"action":"forward",)"
            R"("filters":{"inject":{"http":{"headers":[{"action":"replace","X-Api-Key":")" +
            std::string(kSecret) + R"("}]}}}}})";
        fake.commander().set_responder(
            Rpc::GetPolicy, [directive](const GrpcCall&) { return FakeControlPlane::policy_reply(directive, 300); });
        agent.emplace(fake);
        ASSERT_TRUE(agent->wait_for_health("Healthy", 60s)) << agent->log();
        ASSERT_TRUE(eventually([&] { return RawClient(agent->proxy_port()).connected(); }, 30s, 50ms));

        // Plain text in, a decrypted tunnel to tun.test out: socat opens the
        // tunnel through the agent, a second socat speaks TLS inside it,
        // trusting only the certificate the agent had issued for tun.test.
        const auto tunnel_port = support::held_port();
        plain_port = support::held_port();
        start(connect_socat,
              {"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(tunnel_port) + ",bind=127.0.0.1,reuseaddr,fork",
               "PROXY:127.0.0.1:tun.test:" + p + ",proxyport=" + std::to_string(agent->proxy_port())});
        start(tls_socat,
              {"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(plain_port) + ",bind=127.0.0.1,reuseaddr,fork",
               "OPENSSL:127.0.0.1:" + std::to_string(tunnel_port) + ",cafile=" + fake.ca_file().string() +
                   ",commonname=tun.test,snihost=tun.test"});
    }

    // One HTTP/1.1 request on a tunnel of its own.
    Outcome h1(const std::string& request) const {
        RawClient client(plain_port);
        if (!client.connected() || !client.send(request)) return {};
        const auto response = client.read_response(30s);
        if (!response) return {};
        return {status_of(*response), false, *response};
    }

    // One HTTP/2 request (prior knowledge) with these fields on a tunnel of
    // its own.
    Outcome h2(const std::vector<std::string>& fields) const {
        std::vector<std::string> argv = {"timeout", "30", "nghttp", "-v",
                                         "http://127.0.0.1:" + std::to_string(plain_port) + "/x"};
        for (const auto& f : fields) {
            argv.push_back("-H");
            argv.push_back(f);
        }
        const auto done = run(argv, clean_environment({}));
        Outcome out;
        out.text = done.out + done.err;
        out.reset = out.text.find("recv RST_STREAM") != std::string::npos;
        const auto at = out.text.find(":status: ");
        if (at != std::string::npos) out.status = std::atoi(out.text.c_str() + at + 9);
        return out;
    }

    FakeControlPlane fake;
    std::optional<HttpsServer> tun;
    std::optional<HttpsServer> evil;
    std::uint16_t port = 0;
    std::string p;
    std::optional<AgentAgainstFake> agent;
    Helper connect_socat;
    Helper tls_socat;
    std::uint16_t plain_port = 0;
};

std::string get(const std::string& target, const std::string& host_fields) {
    return "GET " + target + " HTTP/1.1\r\n" + host_fields + "Connection: close\r\n\r\n";
}

TEST_F(TunnelAuthority, HostilePeersNeverGetTheTunnelsCredential) {
    struct Case {
        std::string name;
        std::string request;
    };
    const std::vector<Case> hostile = {
        {"fragment", get("/x", "Host: evil.test:" + p + "#:@tun.test\r\n")},
        {"path", get("/x", "Host: evil.test:" + p + "/:@tun.test\r\n")},
        {"second colon", get("/x", "Host: evil.test:443:@tun.test\r\n")},
        {"user info", get("/x", "Host: user:pw@tun.test\r\n")},
        {"query", get("/x", "Host: evil.test:" + p + "?@tun.test\r\n")},
        {"backslash", get("/x", "Host: evil.test:" + p + "\\@tun.test\r\n")},
        {"space", get("/x", "Host: evil.test:" + p + " tun.test\r\n")},
        {"list", get("/x", "Host: tun.test, evil.test:" + p + "\r\n")},
        {"two Host fields", get("/x", "Host: tun.test\r\nHost: evil.test:" + p + "\r\n")},
        {"another host", get("/x", "Host: evil.test:" + p + "\r\n")},
        {"another port", get("/x", "Host: tun.test:1\r\n")},
        {"absolute form naming another host", get("https://evil.test:" + p + "/x", "Host: evil.test:" + p + "\r\n")},
        {"absolute form behind the tunnel's Host",
         get("https://evil.test:" + p + "/x", "Host: tun.test:" + p + "\r\n")},
        {"absolute form with user info", get("https://tun.test@evil.test:" + p + "/x", "Host: tun.test\r\n")},
    };
    // Nothing of any of them reaches either server (a server's own 404
    // would pass for a refusal otherwise).
    const auto reached_nothing = [&] { return tun->requests().empty() && evil->requests().empty(); };
    for (const auto& k : hostile) {
        SCOPED_TRACE(k.name);
        const auto got = h1(k.request);
        EXPECT_GE(got.status, 400) << got.text;
        EXPECT_LT(got.status, 500) << got.text;
        EXPECT_TRUE(reached_nothing()) << got.text;
    }
    // nghttp sends what it can read as an authority in :authority, the
    // rest in a host field (which the agent's HTTP/2 serving would otherwise
    // take from :authority).
    const std::vector<std::vector<std::string>> hostile_h2 = {
        {":authority: evil.test:443:@tun.test"},
        {":authority: tun.test:" + p, "host: evil.test:" + p + "#:@tun.test"},
        {":authority: tun.test:" + p, "host: evil.test:" + p + "/:@tun.test"},
        {":authority: tun.test:" + p, "host: evil.test:" + p + "\\@tun.test"},
        {":authority: user@tun.test"},
        {":authority: evil.test:" + p},
        {":authority: tun.test:" + p, "host: evil.test:" + p},
        {":authority: tun.test:" + p, "host: evil.test:443:@tun.test"},
        {":authority: tun.test:" + p, "host: tun.test, evil.test:" + p},
    };
    for (const auto& fields : hostile_h2) {
        SCOPED_TRACE(fields.back());
        const auto got = h2(fields);
        EXPECT_TRUE(got.reset || (got.status >= 400 && got.status < 500)) << got.text;
        EXPECT_TRUE(reached_nothing()) << got.text;
    }
    ASSERT_TRUE(reached_nothing());

    // The tunnel's own host, with and without its port, over both versions.
    EXPECT_EQ(h1(get("/x", "Host: tun.test\r\n")).status, 200) << agent->log();
    EXPECT_EQ(h1(get("/x", "Host: tun.test:" + p + "\r\n")).status, 200);
    EXPECT_EQ(h2({":authority: tun.test"}).status, 200);
    EXPECT_EQ(h2({":authority: tun.test:" + p}).status, 200);
    const auto reached = tun->requests();
    ASSERT_EQ(reached.size(), 4u);
    const std::vector<std::string> hosts = {"tun.test", "tun.test:" + p, "tun.test", "tun.test:" + p};
    for (std::size_t i = 0; i < reached.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reached[i].header("x-api-key"), std::optional<std::string>(kSecret));
        EXPECT_EQ(reached[i].header("host"), std::optional<std::string>(hosts[i]));
    }
    EXPECT_TRUE(evil->requests().empty());
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

}  // namespace
}  // namespace velder::e2e
