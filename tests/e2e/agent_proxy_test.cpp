// The built agent's proxy port with real workloads and servers: curl and
// openssl s_client against nginx (plain and TLS), psql against PostgreSQL
// and redis-cli against Redis through socat's CONNECT tunnels. The fake
// control plane hands out the directives, signs the tunnels' certificates
// and receives the access events.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_against_fake.hpp"
#include "httpclient/peers.hpp"
#include "korvel/zarv_commander.pb.h"
#include "support/eventually.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/reserved_port.hpp"

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using fakecp::FakeControlPlane;
using fakecp::GrpcCall;
using fakecp::Rpc;
using support::eventually;
namespace asio = boost::asio;

// A directive that forwards as the request asked; `target_json` completes
// the "targetWorkload" object, `client_json` is the "clientWorkload" one.
std::string directive(const std::string& id, const std::string& target_json = "",
                      const std::string& client_json = R"({"id":"cw","name":"client"})") {
    return R"({"version":"1.0.0","id":")" + id + R"(","issuedAt":"t0","expirationTime":"t1","clientWorkload":)" +
           client_json + R"(,"targetWorkload":{"action":"forward")" + target_json + "}}";
}

// Answers GetPolicy with the directive of the first rule whose target port
// the request names, else with `fallback`.
void answer_policies(FakeControlPlane& fake, std::vector<std::pair<std::uint16_t, std::string>> rules,
                     std::string fallback) {
    fake.commander().set_responder(Rpc::GetPolicy, [rules = std::move(rules), fallback](const GrpcCall& call) {
        const auto request = call.request_as<korvel::PolicyRequest>().client_request();
        for (const auto& [port, text] : rules) {
            if (request.find("\"targetPort\":" + std::to_string(port)) != std::string::npos) {
                return FakeControlPlane::policy_reply(text, 300);
            }
        }
        return FakeControlPlane::policy_reply(fallback, 300);
    });
}

Finished curl_via(std::uint16_t proxy, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-x", "http://127.0.0.1:" + std::to_string(proxy)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, clean_environment({}));
}

// Writes `raw` to 127.0.0.1:`port` and reads until the peer closes.
std::string raw_exchange(std::uint16_t port, const std::string& raw) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(raw));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

bool accepts(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

std::string text_at(const boost::json::object& o, std::initializer_list<const char*> path) {
    const boost::json::value* v = nullptr;
    const boost::json::object* at = &o;
    for (const char* key : path) {
        if (at == nullptr) return {};
        v = at->if_contains(key);
        if (v == nullptr) return {};
        at = v->if_object();
    }
    if (v == nullptr) return {};
    if (const auto* s = v->if_string()) return std::string(*s);
    return boost::json::serialize(*v);
}

// The first reported event that `match` accepts, asking the agent to flush
// its queue until one arrives.
std::optional<boost::json::object> wait_for_event(FakeControlPlane& fake, const AgentAgainstFake& agent,
                                                  const std::function<bool(const boost::json::object&)>& match) {
    std::optional<boost::json::object> found;
    eventually(
        [&] {
            for (const auto& e : reported_events(fake)) {
                if (match(e)) {
                    found = e;
                    return true;
                }
            }
            agent.flush_events();
            return false;
        },
        30s, 100ms);
    return found;
}

std::string all_events(FakeControlPlane& fake) {
    std::string out;
    for (const auto& e : reported_events(fake)) out += boost::json::serialize(e) + "\n";
    return out;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// One fake control plane and a folder per test; skipped without a private
// network or a private /etc/hosts.
class AgentProxy : public ::testing::Test {
protected:
    void SetUp() override {
        VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
        std::string why;
        if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace: " << why;
    }

    FakeControlPlane fake;
    httpclient::test::TempDir dir;
};

TEST_F(AgentProxy, ForwardsCurlToNginxAndReportsEveryExchange) {
    const auto nginx_port = support::held_port();
    const std::string n = std::to_string(nginx_port);
    httpclient::test::Nginx nginx(dir.path(),
                                  "client_max_body_size 0; client_body_buffer_size 16m;\n"
                                  "server { listen 127.0.0.1:" + n + "; keepalive_requests 1000;\n"
                                  "  location = /hello { return 200 \"hello\"; }\n"
                                  "  location = /upload { echo_read_request_body; echo_request_body; }\n"
                                  "  location = /fields { return 200 \"[$http_proxy_authorization|$http_te|$http_x_private|$http_x_kept]\"; }\n"
                                  "}",
                                  {nginx_port});
    answer_policies(fake, {}, directive("d-http"));
    AgentAgainstFake agent(fake);
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log();
    ASSERT_TRUE(eventually([&] { return accepts(agent.proxy_port()); }, 30s, 50ms)) << agent.log();
    const auto proxy = agent.proxy_port();
    const std::string base = "http://127.0.0.1:" + n;

    // Two GETs over one kept-alive connection to the agent.
    auto got = curl_via(proxy, {"-w", "|%{http_code}|%{num_connects}\n", base + "/hello", base + "/hello"});
    EXPECT_EQ(got.out, "hello|200|1\nhello|200|0\n") << got.err << agent.log();

    // A large chunked upload (curl waits for 100 Continue, which the agent
    // answers itself), twice on one connection, echoed back byte for byte.
    const std::string body = random_bytes(3 * 1024 * 1024 + 17);
    const auto upload = dir.path() / "upload.bin";
    httpclient::test::write_file(upload, body);
    const auto echo1 = dir.path() / "echo1.bin";
    const auto echo2 = dir.path() / "echo2.bin";
    got = curl_via(proxy, {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + upload.string(), "-w",
                           "|%{http_code}|%{num_connects}\n", base + "/upload", "-o", echo1.string(), base + "/upload",
                           "-o", echo2.string()});
    EXPECT_EQ(got.out, "|200|1\n|200|0\n") << got.err;
    EXPECT_TRUE(httpclient::test::read_file(echo1) == body) << "first echo differs";
    EXPECT_TRUE(httpclient::test::read_file(echo2) == body) << "second echo differs";

    // The fields meant for the agent stop there.
    got = curl_via(proxy, {"-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "TE: trailers", "-H",
                           "Connection: X-Private", "-H", "X-Private: 1", "-H", "X-Kept: 2", base + "/fields"});
    EXPECT_EQ(got.out, "[|||2]") << got.err;

    // Missing Host: 400. The agent's own proxy port: 403. Server down: 504.
    const std::string no_host =
        raw_exchange(proxy, "GET " + base + "/hello HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(no_host.starts_with("HTTP/1.1 400 ")) << no_host;
    got = curl_via(proxy, {"-w", "|%{http_code}", "http://127.0.0.1:" + std::to_string(proxy) + "/loop"});
    EXPECT_EQ(got.out, "Velder not allowed to connect to itself.|403") << got.err;
    const auto dead = support::held_port();
    got = curl_via(proxy, {"-w", "|%{http_code}", "http://127.0.0.1:" + std::to_string(dead) + "/down"});
    EXPECT_EQ(got.out, "|504") << got.err;

    // Each exchange reaches ReportEvents.
    auto http = [](const boost::json::object& e, const char* type) { return text_at(e, {"meta", "eventType"}) == type; };
    auto request_event = wait_for_event(fake, agent, [&](const auto& e) {
        return http(e, "http.request") && text_at(e, {"application", "http", "uri"}) == base + "/hello";
    });
    ASSERT_TRUE(request_event) << all_events(fake);
    EXPECT_EQ(text_at(*request_event, {"application", "http", "httpMethod"}), "GET");
    EXPECT_EQ(text_at(*request_event, {"meta", "policyId"}), "d-http");
    EXPECT_EQ(text_at(*request_event, {"network", "proxyPort"}), std::to_string(proxy));
    auto ok_event = wait_for_event(fake, agent, [&](const auto& e) {
        return http(e, "http.response") && text_at(e, {"application", "http", "httpResponseCode"}) == "200";
    });
    ASSERT_TRUE(ok_event);
    EXPECT_EQ(text_at(*ok_event, {"network", "serverWorkloadPort"}), n);
    EXPECT_TRUE(wait_for_event(fake, agent, [&](const auto& e) {
        return http(e, "http.request") && text_at(e, {"application", "http", "httpMethod"}) == "POST";
    }));
    auto fields_event = wait_for_event(fake, agent, [&](const auto& e) {
        return http(e, "http.request") && text_at(e, {"application", "http", "uri"}) == base + "/fields";
    });
    ASSERT_TRUE(fields_event);
    // As received, the agent's credentials redacted.
    const std::string headers = text_at(*fields_event, {"application", "http", "headers"});
    EXPECT_NE(headers.find(R"({"proxy-authorization":"***REDACTED***"})"), std::string::npos) << headers;
    EXPECT_NE(headers.find(R"({"te":"trailers"})"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("c2VjcmV0"), std::string::npos) << headers;
    // The refusals reach the control plane as error responses (the response
    // chain starts afresh, so the reason stays in the log).
    for (const std::string status : {"400", "403", "504"}) {
        SCOPED_TRACE(status);
        auto e = wait_for_event(fake, agent, [&](const auto& e) {
            return http(e, "http.response") && text_at(e, {"application", "http", "httpResponseCode"}) == status;
        });
        ASSERT_TRUE(e) << all_events(fake);
        EXPECT_EQ(text_at(*e, {"meta", "severity"}), "Error");
    }
    // Answered before the request event: only the response event.
    std::size_t loop_requests = 0;
    for (const auto& e : reported_events(fake)) {
        loop_requests += http(e, "http.request") && text_at(e, {"application", "http", "uri"}).ends_with("/loop");
    }
    EXPECT_EQ(loop_requests, 0u);
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

// nginx over TLS, reached through decrypted CONNECT tunnels whose
// certificate the fake control plane issued.
TEST_F(AgentProxy, DecryptsTunnelsWithTheCertificateIssuedThroughGetCertificate) {
    const auto tls_port = support::held_port();
    const std::string t = std::to_string(tls_port);
    const auto identity = fake.ca().issue_server({{"localhost"}, {"127.0.0.1"}});
    httpclient::test::write_file(dir.path() / "nginx.pem", identity.certificate_chain_pem);
    httpclient::test::write_file(dir.path() / "nginx.key", identity.private_key_pem);
    httpclient::test::Nginx nginx(dir.path(),
                                  "server { listen 127.0.0.1:" + t + " ssl;\n"
                                  "  ssl_certificate " + (dir.path() / "nginx.pem").string() + ";\n"
                                  "  ssl_certificate_key " + (dir.path() / "nginx.key").string() + ";\n"
                                  "  location / { return 200 \"tls:$http_authorization\"; }\n"
                                  "}",
                                  {tls_port});
    answer_policies(fake,
                    {{tls_port, directive("d-tls", R"(,"filters":{"inject":{"http":{"headers":[)"
                                                   R"({"action":"replace","Authorization":"Bearer e2e-injected"}]}}})",
                                          R"({"id":"cw","name":"client","tls":true})")}},
                    directive("d-other"));
    AgentAgainstFake agent(fake);
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log();
    ASSERT_TRUE(eventually([&] { return accepts(agent.proxy_port()); }, 30s, 50ms)) << agent.log();
    const auto proxy = agent.proxy_port();
    const std::string ca = fake.ca_file().string();
    const std::string url = "https://localhost:" + t + "/";

    // curl trusts only the fake's CA: the chain issued for the agent's CSR
    // passes, and the directive's header reaches nginx inside the tunnel.
    auto got = curl_via(proxy, {"--cacert", ca, url});
    EXPECT_EQ(got.status, 0) << got.err << agent.log();
    EXPECT_EQ(got.out, "tls:Bearer e2e-injected") << got.err;
    ASSERT_EQ(fake.commander().calls(Rpc::GetCertificate).size(), 1u);
    const auto csr = fake.commander().calls(Rpc::GetCertificate)[0].request_as<korvel::CertificateRequest>();
    EXPECT_NE(csr.certificate_signing_request().find("BEGIN CERTIFICATE REQUEST"), std::string::npos);

    // openssl s_client through a second tunnel to the same host: the cached
    // key pair serves it, no further GetCertificate call.
    got = run({"/bin/sh", "-c",
               "printf 'GET / HTTP/1.1\\r\\nHost: localhost:" + t +
                   "\\r\\nConnection: close\\r\\n\\r\\n' | openssl s_client -quiet -verify_return_error -proxy 127.0.0.1:" +
                   std::to_string(proxy) + " -connect localhost:" + t + " -servername localhost -verify_hostname localhost -CAfile " +
                   ca},
              clean_environment({}));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("tls:Bearer e2e-injected"), std::string::npos) << got.out << got.err;
    EXPECT_EQ(fake.commander().calls(Rpc::GetCertificate).size(), 1u);

    // A workload that rejects the certificate (it trusts only the system's
    // roots) ends the handshake; the agent reports why.
    got = run({"curl", "-sS", "--max-time", "30", "--cacert", "/dev/null", "--capath", "/nonexistent", "-x",
               "http://127.0.0.1:" + std::to_string(proxy), url},
              clean_environment({}));
    EXPECT_NE(got.status, 0) << got.out;
    auto failed = wait_for_event(fake, agent, [](const boost::json::object& e) {
        return text_at(e, {"outcome", "reason"}).starts_with("Failed to decrypt, ");
    });
    ASSERT_TRUE(failed) << agent.log();
    EXPECT_EQ(text_at(*failed, {"meta", "severity"}), "Error");
    EXPECT_EQ(text_at(*failed, {"outcome", "result"}), "Error");
    EXPECT_EQ(text_at(*failed, {"meta", "policyId"}), "d-tls");

    // The decrypted requests were reported like plain ones.
    auto inside = wait_for_event(fake, agent, [&](const boost::json::object& e) {
        return text_at(e, {"meta", "eventType"}) == "http.response" && text_at(e, {"meta", "policyId"}) == "d-tls";
    });
    ASSERT_TRUE(inside);
    EXPECT_EQ(text_at(*inside, {"network", "serverWorkloadHost"}), "localhost:" + t);
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

// A server process run by this test (killed with the test at the latest).
struct Server {
    httpclient::test::TempDir dir;
    std::optional<Child> child;
    ~Server() {
        if (!child) return;
        child->signal(SIGINT);
        if (!child->wait(10s)) child->signal(SIGKILL);
    }
};

// socat listening on `listen`, tunnelling each connection through the
// agent's proxy with CONNECT 127.0.0.1:`target`.
void start_socat(Server& s, std::uint16_t listen, std::uint16_t proxy, std::uint16_t target) {
    s.child.emplace(std::vector<std::string>{"socat", "-d", "-d",
                                             "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,fork",
                                             "PROXY:127.0.0.1:127.0.0.1:" + std::to_string(target) +
                                                 ",proxyport=" + std::to_string(proxy)},
                    clean_environment({}), s.dir.path());
    ASSERT_TRUE(eventually([&] { return s.child->stderr_text().find("listening on") != std::string::npos; }, 10s, 20ms))
        << s.child->stderr_text();
}

// Runs `argv` as the postgres user when this is root (PostgreSQL refuses root).
std::vector<std::string> as_postgres(std::vector<std::string> argv) {
    if (::geteuid() != 0) return argv;
    std::vector<std::string> out = {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

TEST_F(AgentProxy, PassesPsqlAndRedisCliThroughSocatTunnels) {
    // Debian keeps the server programs in a folder per major version.
    std::string pg_bin;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        if (::access((entry.path() / "bin" / "initdb").c_str(), X_OK) == 0) pg_bin = (entry.path() / "bin").string() + "/";
    }
    if (pg_bin.empty()) GTEST_SKIP() << "no PostgreSQL server here";

    // PostgreSQL, trusting every local connection.
    Server postgres;
    const auto pg_port = support::held_port();
    const auto data = postgres.dir.path() / "data";
    if (::geteuid() == 0) {
        ASSERT_EQ(run({"chown", "-R", "postgres:postgres", postgres.dir.path().string()}, clean_environment({})).status, 0);
    }
    auto init = run(as_postgres({pg_bin + "initdb", "-D", data.string(), "-A", "trust", "-U", "postgres", "--no-sync"}),
                    clean_environment({}));
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    postgres.child.emplace(as_postgres({pg_bin + "postgres", "-D", data.string(), "-h", "127.0.0.1", "-p",
                                        std::to_string(pg_port), "-k", postgres.dir.path().string(), "-c", "fsync=off"}),
                           clean_environment({}), postgres.dir.path());
    // Redis, keeping nothing on disk.
    Server redis;
    const auto redis_port = support::held_port();
    redis.child.emplace(std::vector<std::string>{"redis-server", "--port", std::to_string(redis_port), "--bind",
                                                 "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                                 redis.dir.path().string()},
                        clean_environment({}), redis.dir.path());
    ASSERT_TRUE(eventually([&] { return accepts(pg_port) && accepts(redis_port); }, 30s, 50ms))
        << postgres.child->stderr_text() << redis.child->stdout_text();

    answer_policies(fake, {}, directive("d-tcp"));
    AgentAgainstFake agent(fake);
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log();
    ASSERT_TRUE(eventually([&] { return accepts(agent.proxy_port()); }, 30s, 50ms)) << agent.log();

    Server pg_tunnel, redis_tunnel;
    const auto pg_local = support::held_port();
    const auto redis_local = support::held_port();
    start_socat(pg_tunnel, pg_local, agent.proxy_port(), pg_port);
    start_socat(redis_tunnel, redis_local, agent.proxy_port(), redis_port);

    auto psql = run({"psql", "-h", "127.0.0.1", "-p", std::to_string(pg_local), "-U", "postgres", "-d", "postgres",
                     "-X", "-A", "-t", "-c", "select 40 + 2, repeat('xy', 30000)"},
                    clean_environment({}));
    EXPECT_EQ(psql.status, 0) << psql.err << agent.log();
    std::string expected = "42|";
    for (int i = 0; i < 30000; ++i) expected += "xy";
    EXPECT_TRUE(psql.out == expected + "\n") << psql.out.substr(0, 200) << psql.err;

    // A value of every byte value in, the same bytes out.
    std::string value;
    for (int i = 0; i < 64 * 1024; ++i) value += static_cast<char>(i % 256);
    httpclient::test::write_file(redis.dir.path() / "value.bin", value);
    const std::string cli = "redis-cli -h 127.0.0.1 -p " + std::to_string(redis_local);
    auto set = run({"/bin/sh", "-c", cli + " -x SET k < '" + (redis.dir.path() / "value.bin").string() + "'"},
                   clean_environment({}));
    EXPECT_EQ(set.out, "OK\n") << set.err;
    auto get = run({"/bin/sh", "-c", cli + " --no-raw STRLEN k; " + cli + " --raw GET k > '" +
                                         (redis.dir.path() / "back.bin").string() + "'"},
                   clean_environment({}));
    EXPECT_EQ(get.out, "(integer) " + std::to_string(value.size()) + "\n") << get.err;
    // --raw adds one line feed after the value.
    EXPECT_TRUE(httpclient::test::read_file(redis.dir.path() / "back.bin") == value + "\n");

    // tcp.open and tcp.close for each tunnel's server.
    for (const auto port : {pg_port, redis_port}) {
        for (const char* type : {"tcp.open", "tcp.close"}) {
            SCOPED_TRACE(std::string(type) + " " + std::to_string(port));
            auto e = wait_for_event(fake, agent, [&](const boost::json::object& e) {
                return text_at(e, {"meta", "eventType"}) == type &&
                       text_at(e, {"network", "serverWorkloadPort"}) == std::to_string(port);
            });
            ASSERT_TRUE(e) << agent.log();
            EXPECT_EQ(text_at(*e, {"meta", "policyId"}), "d-tcp");
        }
    }
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

// Not passing traffic before registration: the proxy port opens once the
// agent registered. A proxy port taken by another program leaves the agent
// running, its health still served.
TEST_F(AgentProxy, OpensTheProxyPortAfterRegistrationAndOutlivesATakenPort) {
    // Registration fails while the registration host is down.
    fake.https().stop();
    {
        AgentAgainstFake agent(fake, {"--pass-through-traffic-before-registration=false"});
        ASSERT_TRUE(agent.wait_for_health("Unregistered", 30s)) << agent.log();
        ASSERT_TRUE(agent.wait_for_log("Waiting for registration before listening on 127.0.0.1:" +
                                           std::to_string(agent.proxy_port()),
                                       1, 10s))
            << agent.log();
        EXPECT_FALSE(accepts(agent.proxy_port()));
        fake.https().start();
        ASSERT_TRUE(eventually([&] { return accepts(agent.proxy_port()); }, 60s, 50ms)) << agent.log();
        EXPECT_FALSE(fake.https().requests("POST", fakecp::kRegistrationPath).empty());
        EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
    }

    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    AgentAgainstFake agent(fake, {"--http-server-port", std::to_string(port)});
    ASSERT_TRUE(agent.wait_for_log("Address already in use: http handler exiting", 1, 60s)) << agent.log();
    EXPECT_TRUE(agent.wait_for_health("Healthy", 30s)) << agent.log();
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

}  // namespace
}  // namespace velder::e2e
