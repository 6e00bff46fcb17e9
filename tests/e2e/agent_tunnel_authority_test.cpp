// A workload inside a decrypted CONNECT tunnel to tun.test, whose directive
// injects an API key, tries to have the agent hand that key to evil.test (a
// second TLS server on the same port) with Host and HTTP/2 :authority values
// that name tun.test only to a lax reader. The built agent refuses each one
// before anything reaches either server; plain requests for tun.test still
// get the key. Over an HTTP/2 CONNECT stream, the answer to a request that
// ends its connection reaches the workload whole.
//
// Beside it, a directive for nep.test:443 alone: however a plain request
// names its scheme (X-Forwarded-Proto, capitals, HTTP/2 :scheme with or
// without :authority), the key reaches nep.test:443 over TLS only, never the
// plain server on port 80.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_against_fake.hpp"
#include "agent_process.hpp"
#include "http/h1_test_support.hpp"
#include "http/h2_connection.hpp"
#include "http/h2_stream.hpp"
#include "httpclient/peers.hpp"
#include "korvel/zarv_commander.pb.h"
#include "raw_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/hosts_file.hpp"
#include "support/reserved_port.hpp"
#include "tls/context.hpp"
#include "tls/stream.hpp"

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

namespace asio = boost::asio;

// The kit's own HTTP/2 client (on nghttp2) for what nghttp does not send: a
// request without :authority, and a CONNECT stream carrying TLS. One
// connection to the agent's proxy port (prior knowledge) for `task`.
using H2Task = std::function<asio::awaitable<void>(std::shared_ptr<http::H2Connection>)>;

void with_h2_connection(std::uint16_t port, const H2Task& task) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return;
    auto conn = http::H2Connection::make(net::box_tcp_stream(std::move(socket)), http::H2Role::Client, {});
    asio::co_spawn(
        io, [conn]() -> asio::awaitable<void> { co_await conn->run(); }, asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            if (co_await conn->ready()) co_await task(conn);
            io.stop();
        },
        asio::detached);
    io.run_for(60s);
}

// One HTTP/2 request with exactly these fields (pseudo-header fields first).
Outcome h2_fields(std::uint16_t port, const http::HeaderList& fields) {
    Outcome out;
    with_h2_connection(port, [&](std::shared_ptr<http::H2Connection> conn) -> asio::awaitable<void> {
        auto stream = conn->session().submit_request(fields, false);
        if (!stream) {
            out.text = stream.error();
            co_return;
        }
        conn->flush();
        auto response = co_await http::h2_read_response(conn, *stream);
        if (!response) {
            out.reset = true;
            out.text = response.error().text;
            co_return;
        }
        out.status = response->head.status;
        out.text = co_await http::test::drain(response->body);
    });
    return out;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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

    // An HTTP/2 CONNECT stream to tun.test on the agent's proxy port, TLS
    // inside it trusting the fake's CA only, `request` written whole, then
    // everything read until the tunnel ends. `reset`: the stream was reset
    // before it ended.
    Outcome h2_tunnel(const std::string& request) const {
        Outcome out;
        const std::string authority = "tun.test:" + p;
        const std::string ca = file_text(fake.ca_file());
        with_h2_connection(agent->proxy_port(), [&](std::shared_ptr<http::H2Connection> conn) -> asio::awaitable<void> {
            http::Request connect;
            connect.head.method = "CONNECT";
            connect.head.authority = authority;
            auto stream = co_await http::h2_send_request(conn, std::move(connect));
            if (!stream) co_return;
            auto opened = co_await http::h2_read_response(conn, *stream);
            if (!opened || opened->head.status != 200) {
                out.text = "the CONNECT was not answered 200";
                co_return;
            }
            auto context = tls::shared_client_context(tls::ClientOptions{false, false, {ca}});
            if (!context) co_return;
            auto secured = tls::client_stream(*context, http::h2_byte_stream(conn, *stream), {"tun.test", false});
            if (!secured) co_return;
            if (!co_await (*secured)->handshake()) {
                out.text = "handshake failed";
                co_return;
            }
            co_await (*secured)->write_all(asio::buffer(request));
            std::array<char, 4096> buf;
            for (;;) {
                auto r = co_await (*secured)->read_some(asio::buffer(buf));
                if (r.ec) break;
                out.text.append(buf.data(), r.bytes);
            }
            out.reset = (*stream)->reset;
            out.status = status_of(out.text);
        });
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

// A request that ends its connection inside an HTTP/2 CONNECT stream (the
// agent closes the tunnel's TLS right after its answer), and one the agent
// refuses inside it: each answer reaches the client whole, before the
// stream ends.
TEST_F(TunnelAuthority, AnHttp2ConnectStreamDeliversTheWholeAnswerBeforeItEnds) {
    const auto answered = h2_tunnel(get("/x", "Host: tun.test\r\n"));
    EXPECT_EQ(answered.status, 200) << answered.text << agent->log();
    EXPECT_TRUE(answered.text.ends_with("\r\n\r\ntun")) << answered.text;
    EXPECT_FALSE(answered.reset);
    const auto refused = h2_tunnel(get("/x", "Host: evil.test\r\n"));
    EXPECT_EQ(refused.status, 421) << refused.text;
    EXPECT_FALSE(refused.reset);
    // A trailing dot names the same host.
    const auto absolute = h2_tunnel(get("/x", "Host: tun.test.\r\n"));
    EXPECT_EQ(absolute.status, 200) << absolute.text;
    // A tunnel inside the tunnel is refused, never forwarded.
    const auto nested =
        h2_tunnel("CONNECT evil.test:" + p + " HTTP/1.1\r\nHost: evil.test:" + p + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(nested.status, 400) << nested.text;

    const auto reached = tun->requests();
    ASSERT_EQ(reached.size(), 2u);
    for (const auto& r : reached) EXPECT_EQ(r.header("x-api-key"), std::optional<std::string>(kSecret));
    EXPECT_TRUE(evil->requests().empty());
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

constexpr const char* kOriginSecret = "Key e2e-origin-secret";

// nep.test and nep2.test: a TLS server on port 443 and a plain one on port
// 80 of one address. The control plane has a directive (no service
// endpoint, injecting the key) for port 443 only.
class OriginAuthority : public ::testing::Test {
protected:
    void SetUp() override {
        VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
        std::string why;
        if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace: " << why;
        auto hosts = fake.hosts_entries();
        hosts.push_back({"127.0.0.7", {"nep.test", "nep2.test"}});
        fakecp::write_hosts_file(fake.hosts_file(), hosts);
        tls_server.emplace(fake.ca().issue_server({{"nep.test", "nep2.test"}, {}}), "127.0.0.7", 443);
        tls_server->start();
        plain_server.emplace(HttpsServer::plain_http("127.0.0.7", 80));
        plain_server->start();

        const std::string directive =
            R"({"version":"1.0.0","id":"d-nep","issuedAt":"t0","expirationTime":"t1",)"
            R"("clientWorkload":{"id":"cw","name":"client","tls":false},"targetWorkload":{"action":"forward",)"
            R"("filters":{"inject":{"http":{"headers":[{"action":"replace","X-Api-Key":")" +
            std::string(kOriginSecret) + R"("}]}}}}})";
        fake.commander().set_responder(Rpc::GetPolicy, [directive](const GrpcCall& call) {
            const auto request = call.request_as<korvel::PolicyRequest>();
            if (request.client_request().find("\"targetPort\":443,") == std::string::npos) {
                return fakecp::GrpcReply::status(::grpc::StatusCode::NOT_FOUND, "no directive");
            }
            return FakeControlPlane::policy_reply(directive, 300);
        });
        agent.emplace(fake);
        ASSERT_TRUE(agent->wait_for_health("Healthy", 60s)) << agent->log();
        ASSERT_TRUE(eventually([&] { return RawClient(agent->proxy_port()).connected(); }, 30s, 50ms));
    }

    Outcome h1(const std::string& request) const {
        RawClient client(agent->proxy_port());
        if (!client.connected() || !client.send(request)) return {};
        const auto response = client.read_response(30s);
        if (!response) return {};
        return {status_of(*response), false, *response};
    }

    FakeControlPlane fake;
    std::optional<HttpsServer> tls_server;
    std::optional<HttpsServer> plain_server;
    std::optional<AgentAgainstFake> agent;
};

TEST_F(OriginAuthority, TheKeyForPort443GoesThereOverTlsOnly) {
    const auto get_with = [](const std::string& target, const std::string& fields) {
        return "GET " + target + " HTTP/1.1\r\n" + fields + "Connection: close\r\n\r\n";
    };
    const auto port = agent->proxy_port();
    std::vector<std::pair<std::string, Outcome>> sent;
    sent.emplace_back("origin form, X-Forwarded-Proto https",
                      h1(get_with("/e17", "Host: nep.test\r\nX-Forwarded-Proto: https\r\n")));
    sent.emplace_back("absolute form, HTTPS", h1(get_with("HTTPS://nep2.test/e19", "Host: nep2.test\r\n")));
    sent.emplace_back(
        "HTTP/2 :scheme HTTPS",
        h2_fields(port, {{":method", "GET"}, {":scheme", "HTTPS"}, {":authority", "nep.test"}, {":path", "/e20"}}));
    sent.emplace_back(
        "HTTP/2 :scheme https, host only",
        h2_fields(port, {{":method", "GET"}, {":scheme", "https"}, {":path", "/e21"}, {"host", "nep.test"}}));
    sent.emplace_back("absolute form, https", h1(get_with("https://nep.test/e22", "Host: nep.test\r\n")));
    sent.emplace_back(
        "HTTP/2 :scheme https",
        h2_fields(port, {{":method", "GET"}, {":scheme", "https"}, {":authority", "nep.test"}, {":path", "/e23"}}));
    // Plain HTTP to port 80: no directive, no key.
    sent.emplace_back("origin form", h1(get_with("/e24", "Host: nep.test\r\n")));
    for (const auto& [name, got] : sent) {
        SCOPED_TRACE(name);
        // The servers answer 404: what counts is that one of them answered.
        EXPECT_EQ(got.status, 404) << got.text << agent->log();
    }

    for (const auto& r : plain_server->requests()) {
        EXPECT_EQ(r.header("x-api-key"), std::nullopt) << r.path;
    }
    ASSERT_EQ(plain_server->requests().size(), 1u);
    EXPECT_EQ(plain_server->requests().front().path, "/e24");
    const auto over_tls = tls_server->requests();
    ASSERT_EQ(over_tls.size(), 6u);
    for (const auto& r : over_tls) {
        EXPECT_EQ(r.header("x-api-key"), std::optional<std::string>(kOriginSecret)) << r.path;
    }
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

}  // namespace
}  // namespace velder::e2e
