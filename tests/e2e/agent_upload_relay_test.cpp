// Uploads that their server answers before it has read them, by real
// clients (curl; Python's requests, urllib3, httpx and http.client) through
// the built agent and straight to the same server: on a connection the
// client's or the server's answer ends, with a chunked body, while the
// agent stops, and inside a decrypted tunnel. The server gets exactly the
// bytes sent, and the client the outcome it gets without the agent: a
// success where the server read the whole body, an error where it broke off.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_against_fake.hpp"
#include "agent_process.hpp"
#include "raw_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/hosts_file.hpp"
#include "support/reserved_port.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using support::eventually;

const std::string kPeers = VELDER_SOURCE_DIR "/tests/support/upload_peers.py";
constexpr std::size_t kBody = 4 * 1024 * 1024;
// An upload its server breaks off: larger than what the sockets and the agent
// hold between client and server, so that the client is still sending when
// the break comes, with the agent as without it.
constexpr std::size_t kBrokenBody = 32 * 1024 * 1024;

// The raw origin of upload_peers.py (plain, or TLS with `identity`): it
// answers by the request's path and reports each body it read.
class Origin {
public:
    explicit Origin(const std::optional<fakecp::TlsIdentity>& identity = std::nullopt) {
        std::vector<std::string> argv = {"/usr/bin/python3", kPeers, "origin"};
        if (identity) {
            const auto cert = dir_.path() / "cert.pem";
            const auto key = dir_.path() / "key.pem";
            std::ofstream(cert) << identity->certificate_chain_pem;
            std::ofstream(key) << identity->private_key_pem;
            argv.insert(argv.end(), {"--tls", cert.string(), key.string()});
        }
        child_.emplace(argv, clean_environment({}), dir_.path());
        // The whole line: an unbuffered Python writes print's words one by one.
        const bool up = eventually(
            [&] {
                const std::string text = child_->stderr_text();
                const auto at = text.find("listening on ");
                return at != std::string::npos && text.find('\n', at) != std::string::npos;
            },
            10s, 20ms);
        if (up) {
            const std::string text = child_->stderr_text();
            port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.find("listening on ") + 13)));
        }
    }
    std::uint16_t port() const { return port_; }
    // What the origin reported for `target` ("BYTES intact"), once it has.
    std::string read(const std::string& target) const {
        std::string found;
        eventually(
            [&] {
                // Whole lines only: an unbuffered Python (PYTHONUNBUFFERED)
                // writes a line's words one by one.
                const std::string text = child_->stdout_text();
                std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
                for (std::string line; std::getline(lines, line);) {
                    if (line.starts_with(target + " ")) found = line.substr(target.size() + 1);
                }
                return !found.empty();
            },
            30s, 20ms);
        return found;
    }

private:
    TempDir dir_;
    std::optional<Child> child_;
    std::uint16_t port_ = 0;
};

// upload_peers.py's clients, each case in turn: one outcome line per case.
std::vector<std::string> run_clients(std::uint16_t proxy, const std::vector<std::string>& cases) {
    std::vector<std::string> argv = {"/usr/bin/python3", kPeers, "clients", std::to_string(proxy)};
    argv.insert(argv.end(), cases.begin(), cases.end());
    const auto done = run(argv, clean_environment({}));
    std::vector<std::string> out;
    std::istringstream lines(done.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    out.resize(cases.size(), "no outcome: " + done.err);
    return out;
}

// curl with the upload pattern's file: the status code, or its exit status.
// It sends at once, without waiting for a 100 Continue (which the agent
// gives itself and a server answering early does not).
std::string curl_upload(std::uint16_t proxy, const std::string& url, const std::filesystem::path& body,
                        const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                     "-H", "Expect:", "--data-binary", "@" + body.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (proxy != 0) argv.insert(argv.end(), {"--proxy", "http://127.0.0.1:" + std::to_string(proxy)});
    argv.push_back(url);
    const auto done = run(argv, clean_environment({}));
    return done.status == 0 ? done.out : "exit " + std::to_string(done.status);
}

// The body upload_peers.py sends, as a file for curl.
std::filesystem::path pattern_file(const TempDir& dir, std::size_t bytes) {
    const auto file = dir.path() / "body";
    std::ofstream out(file, std::ios::binary);
    for (std::uint32_t i = 0; i < bytes / 4; ++i) {
        const char word[4] = {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
                              static_cast<char>(i)};
        out.write(word, 4);
    }
    return file;
}

// An unregistered agent (its control plane refuses at once) that forwards
// without delay.
struct ForwardingAgent {
    ForwardingAgent() : service(support::held_port()), proxy(support::held_port()) {
        agent.emplace(std::vector<std::string>{VELDER_AGENT_PATH, "--mostrin-url", "http://127.0.0.1:9",
                                               "--service-port", std::to_string(service), "--http-server-port",
                                               std::to_string(proxy), "--registration-buffer", "0"});
    }
    bool ready() const {
        return eventually([&] { return RawClient(proxy).connected(); }, 30s, 50ms);
    }
    std::uint16_t service, proxy;
    std::optional<LoggedAgent> agent;
};

struct Case {
    std::string client;   // upload_peers.py's, or "curl"
    std::string path;     // the origin's behaviour
    std::string options;  // upload_peers.py's (",close,chunked"), or curl's arguments
    std::string expected;  // what the client reports, with the agent as without ("error": a failure)
    std::size_t received;  // what the origin reads of the body
    std::size_t size = kBody;  // of the upload
};

// The client's outcome as a case expects it: a failure of any kind, or exactly.
std::string as_expected(const std::string& outcome, const std::string& expected) {
    return expected == "error" && outcome.starts_with("error ") ? expected : outcome;
}

// Runs each case straight to `origin` and through the agent: the client
// reports `expected` both times, and the origin gets `received` bytes of
// the upload, intact, both times.
void run_cases(const std::vector<Case>& cases, std::uint16_t proxy, const Origin& origin, const std::string& base,
               const TempDir& dir, const std::string& log_of_agent = "") {
    const auto body = pattern_file(dir, kBody);
    for (const std::uint16_t via : {std::uint16_t(0), proxy}) {
        const std::string how = via == 0 ? "direct" : "agent";
        std::vector<std::string> specs;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].client == "curl") continue;
            specs.push_back(cases[i].client + "," + base + cases[i].path + "?" + how + std::to_string(i) + "," +
                            std::to_string(cases[i].size) + cases[i].options);
        }
        const auto outcomes = run_clients(via, specs);
        std::size_t next = 0;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const std::string target = c.path + "?" + how + std::to_string(i);
            SCOPED_TRACE(how + ": " + c.client + " " + c.path + " " + c.options);
            if (c.client == "curl") {
                std::vector<std::string> extra;
                std::istringstream words(c.options);
                for (std::string w; words >> w;) extra.push_back(w == "CLOSE" ? "Connection: close" : w);
                EXPECT_EQ(curl_upload(via, base + target, body, extra), c.expected) << log_of_agent;
            } else {
                EXPECT_EQ(as_expected(outcomes[next++], c.expected), c.expected) << log_of_agent;
            }
            EXPECT_EQ(origin.read(target), std::to_string(c.received) + " intact");
        }
    }
}

// An early answer (200, 302, 204) while the body goes on, on a connection
// that ends after it: the client asked so (Connection: close, HTTP/1.0),
// or the server's answer says so and the server reads on. The body goes on
// whole, chunked or not, and only then does the connection end.
TEST(UploadRelay, EarlyAnswersOnConnectionsThatEndLetTheWholeBodyThrough) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    Origin origin;
    ASSERT_NE(origin.port(), 0);
    TempDir dir;
    const std::vector<Case> cases = {
        {"requests", "/early-200", ",close", "200 8", kBody},
        {"requests", "/early-200", ",close,chunked", "200 8", kBody},
        {"http.client", "/early-302", ",http10", "302 0", kBody},
        {"httpx", "/early-302", ",close", "302 0", kBody},
        {"curl", "/early-200", "-H CLOSE", "200", kBody},
        {"curl", "/early-200", "--http1.0", "200", kBody},
        // The server's answer says its connection ends; it reads on.
        {"urllib3", "/early-200-close", "", "200 8", kBody},
        {"requests", "/early-200-close", ",chunked", "200 8", kBody},
        {"httpx", "/early-10", "", "200 8", kBody},
        {"requests", "/early-204-close", "", "204 0", kBody},
    };
    run_cases(cases, agent.proxy, origin, "http://127.0.0.1:" + std::to_string(origin.port()), dir,
              agent.agent->log());
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A server that answers at once (200 with a body, 204 without), reads 1 MiB
// of the upload and resets; or that answers only after that 1 MiB, the
// reset right behind its answer, so that the agent may see the upload's
// write fail before it has read the answer. Every client, the body sent
// with a length or chunked, reports an error, as it does without the agent,
// and none takes the answer for its upload's success: the agent ends the
// client's connection with a reset, and drains nothing of the rest.
TEST(UploadRelay, AServerThatBreaksOffAfterAnsweringLeavesTheClientWithAnError) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    Origin origin;
    ASSERT_NE(origin.port(), 0);
    TempDir dir;
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    const auto file = pattern_file(dir, kBrokenBody);
    const std::vector<std::pair<std::string, std::string>> clients = {
        {"requests", ""}, {"requests", ",chunked"}, {"urllib3", ""}, {"urllib3", ",chunked"}, {"httpx", ""}};
    // The order in which the agent meets the answer and the reset is a race:
    // each case runs more than once.
    constexpr int kRounds = 2;
    for (int round = 0; round < kRounds; ++round) {
        for (const std::string path : {"/break-200", "/break-204", "/break-late-200"}) {
            for (const std::uint16_t via : {std::uint16_t(0), agent.proxy}) {
                const std::string how = (via == 0 ? "direct" : "agent") + std::to_string(round);
                std::vector<std::string> specs;
                std::vector<std::string> targets;
                for (std::size_t i = 0; i < clients.size(); ++i) {
                    targets.push_back(path + "?" + how + "-" + std::to_string(i));
                    specs.push_back(clients[i].first + "," + base + targets.back() + "," +
                                    std::to_string(kBrokenBody) + clients[i].second);
                }
                const auto outcomes = run_clients(via, specs);
                for (std::size_t i = 0; i < clients.size(); ++i) {
                    SCOPED_TRACE(how + ": " + clients[i].first + clients[i].second + " " + path);
                    EXPECT_TRUE(outcomes[i].starts_with("error ")) << outcomes[i] << "\n" << agent.agent->log();
                    // 1 MiB, or the chunks that hold it.
                    const std::string got = origin.read(targets[i]);
                    EXPECT_TRUE(got.ends_with(" intact")) << got;
                    EXPECT_LT(std::stoull("0" + got.substr(0, got.find(' '))), 2u * 1024 * 1024) << got;
                }
                const auto curl = curl_upload(via, base + path + "?" + how + "-curl", file, {});
                EXPECT_TRUE(curl.starts_with("exit ")) << how << " " << path << ": curl reported " << curl;
            }
        }
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A server that reads part of an upload and resets without answering broke
// the exchange off: the client gets 502, not the 504 of a time-out (without
// the agent, it meets the reset).
TEST(UploadRelay, AServerThatBreaksOffWithoutAnsweringIsABadGateway) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    Origin origin;
    ASSERT_NE(origin.port(), 0);
    TempDir dir;
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    const auto file = pattern_file(dir, 8 * 1024 * 1024);
    EXPECT_TRUE(curl_upload(0, base + "/break-silent?direct", file, {}).starts_with("exit "));
    EXPECT_EQ(curl_upload(agent.proxy, base + "/break-silent?agent", file, {}), "502") << agent.agent->log();
    EXPECT_EQ(origin.read("/break-silent?agent"), "1048576 intact");
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A client that sends its whole upload at once and then ends its sending
// (a half-close, as socat and nc -N do) still has it relayed whole, with a
// length or chunked, and gets its answer, as without the agent.
TEST(UploadRelay, AnUploadSentWholeBeforeAHalfCloseReachesTheServerWhole) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    Origin origin;
    ASSERT_NE(origin.port(), 0);
    TempDir dir;
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    const std::vector<Case> cases = {
        {"halfclose", "/after-200", "", "200 8", kSize, kSize},
        {"halfclose", "/after-200", ",chunked", "200 8", kSize, kSize},
        {"halfclose", "/early-200", "", "200 8", kSize, kSize},
        {"halfclose", "/early-200", ",chunked", "200 8", kSize, kSize},
        // The server reads only after a second: the end of the client's
        // sending comes while the agent waits, the body still unread.
        {"halfclose", "/after-200-slow", "", "200 8", kSize, kSize},
        {"halfclose", "/after-200-slow", ",chunked", "200 8", kSize, kSize},
    };
    run_cases(cases, agent.proxy, origin, "http://127.0.0.1:" + std::to_string(origin.port()), dir,
              agent.agent->log());
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// The agent stops while an upload is under way, and its server answers
// early only then: the upload goes on to its end (the drain's time allows
// it), the client gets its answer and the server the whole body, and the
// agent then ends.
TEST(UploadRelay, AnUploadUnderWayWhenTheAgentStopsReachesTheServerWhole) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    Origin origin;
    ASSERT_NE(origin.port(), 0);
    TempDir dir;
    // 64 pieces of 64 KiB, 20 ms apart; the server answers a second after
    // the head came, and the stop comes before that.
    const std::string target = "/late-200?stopping";
    Child client({"/usr/bin/python3", kPeers, "clients", std::to_string(agent.proxy),
                  "requests,http://127.0.0.1:" + std::to_string(origin.port()) + target + "," +
                      std::to_string(kBody) + ",slow"},
                 clean_environment({}), dir.path());
    ASSERT_TRUE(eventually([&] { return connections_to_port(agent.agent->child().pid(), origin.port()) > 0; }, 15s,
                           10ms))
        << client.stderr_text() << agent.agent->log();
    agent.agent->child().signal(SIGTERM);
    EXPECT_EQ(client.wait(30s), std::optional<int>(0));
    EXPECT_EQ(client.stdout_text(), "200 8\n") << client.stderr_text() << agent.agent->log();
    EXPECT_EQ(origin.read(target), std::to_string(kBody) + " intact");
    EXPECT_EQ(agent.agent->wait(30s), std::optional<int>(0));
}

// Inside a decrypted CONNECT tunnel (TLS to the agent, TLS from it to the
// server), early answers on connections that end let the whole body
// through, and a server that breaks off leaves the client with an error.
TEST(UploadRelay, InsideADecryptedTunnelUploadsAnsweredEarlyReachTheServerWhole) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    fakecp::FakeControlPlane fake;
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    auto hosts = fake.hosts_entries();
    hosts.push_back({"127.0.0.1", {"tun.test"}});
    fakecp::write_hosts_file(fake.hosts_file(), hosts);
    fake.commander().set_responder(fakecp::Rpc::GetPolicy, [](const fakecp::GrpcCall&) {
        return fakecp::FakeControlPlane::policy_reply(
            R"({"version":"1.0.0","id":"d-tun","issuedAt":"t0","expirationTime":"t1",)"
            R"("clientWorkload":{"id":"cw","name":"client","tls":true},"targetWorkload":{"action":"forward"}})",
            300);
    });
    // Named for the tunnel, and for the address the clients reach it by
    // without the agent.
    Origin origin(fake.ca().issue_server({{"tun.test"}, {"127.0.0.1"}}));
    ASSERT_NE(origin.port(), 0);
    AgentAgainstFake agent(fake, {"--registration-buffer", "0"});
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log();
    ASSERT_TRUE(eventually([&] { return RawClient(agent.proxy_port()).connected(); }, 30s, 50ms));
    TempDir dir;
    const std::string ca = ",ca=" + fake.ca_file().string();
    const std::vector<Case> cases = {
        {"requests", "/early-200", ",close" + ca, "200 8", kBody},
        // (requests 2.28 sends a chunked body to an https URL without the
        // CONNECT: urllib3's own chunked upload takes the tunnel.)
        {"urllib3", "/early-200", ",chunked" + ca, "200 8", kBody},
        {"httpx", "/early-200-close", ca, "200 8", kBody},
        {"urllib3", "/break-200", ca, "error", 1024 * 1024, kBrokenBody},
    };
    // Without the agent the clients name the server by its address; through
    // it, by the tunnel's name (the agent resolves it).
    const std::string direct_base = "https://127.0.0.1:" + std::to_string(origin.port());
    const std::string tunnel_base = "https://tun.test:" + std::to_string(origin.port());
    for (const auto& [via, base] : {std::pair{std::uint16_t(0), direct_base}, {agent.proxy_port(), tunnel_base}}) {
        std::vector<std::string> specs;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            specs.push_back(cases[i].client + "," + base + cases[i].path + "?" + std::to_string(via) + "-" +
                            std::to_string(i) + "," + std::to_string(cases[i].size) + cases[i].options);
        }
        const auto outcomes = run_clients(via, specs);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE((via == 0 ? "direct: " : "tunnel: ") + cases[i].client + " " + cases[i].path + " " +
                         cases[i].options);
            EXPECT_EQ(as_expected(outcomes[i], cases[i].expected), cases[i].expected) << agent.log();
            EXPECT_EQ(origin.read(cases[i].path + "?" + std::to_string(via) + "-" + std::to_string(i)),
                      std::to_string(cases[i].received) + " intact");
        }
    }
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

}  // namespace
}  // namespace velder::e2e
