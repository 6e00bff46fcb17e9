// The built agent's proxy port against workloads that misbehave on purpose:
// thousands of idle connections, a client that sends its head a byte at a
// time, heads too large, framing that could smuggle a second request past
// the agent, tunnels that never start their TLS handshake, and a process
// out of descriptors. A plain HTTP server on
// loopback stands in for the servers the workloads call and records every
// request that reaches it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent_against_fake.hpp"
#include "agent_process.hpp"
#include "httpclient/peers.hpp"
#include "korvel/zarv_commander.pb.h"
#include "raw_client.hpp"
#include "recording_upstream.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/eventually.hpp"
#include "support/reserved_port.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::eventually;

constexpr std::size_t kIdleConnections = 10000;

// An unregistered agent (its control plane refuses at once) that forwards
// without delay, with metrics on so its connection gauge can be read.
struct HostileAgent {
    explicit HostileAgent(const std::vector<std::string>& extra = {})
        : service(support::held_port()), metrics(support::held_port()), proxy(support::held_port()) {
        std::vector<std::string> argv = {VELDER_AGENT_PATH,
                                         "--mostrin-url",
                                         "http://127.0.0.1:9",
                                         "--service-port",
                                         std::to_string(service),
                                         "--metrics-port",
                                         std::to_string(metrics),
                                         "--http-server-port",
                                         std::to_string(proxy),
                                         "--registration-buffer",
                                         "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        agent.emplace(argv);
    }

    bool wait_until_serving() const {
        return eventually([&] { return curl("GET", metrics, "/metrics").status == 200 && RawClient(proxy).connected(); },
                          30s, 100ms);
    }
    // The proxy port's active-connections gauge, or -1 while unreadable.
    long active_connections() const {
        const auto text = curl("GET", metrics, "/metrics").body;
        const std::string prefix =
            "korvel_velder_active_incoming_connections{proxy_port=\"" + std::to_string(proxy) + "\"} ";
        const auto at = text.find(prefix);
        if (at == std::string::npos) return -1;
        return std::atol(text.c_str() + at + prefix.size());
    }
    bool wait_for_active(long n, std::chrono::milliseconds limit) const {
        return eventually([&] { return active_connections() == n; }, limit, 100ms);
    }
    // Serving, and holding no connection yet.
    bool ready() const { return wait_until_serving() && wait_for_active(0, 30s); }
    pid_t pid() { return agent->child().pid(); }

    std::uint16_t service, metrics, proxy;
    std::optional<LoggedAgent> agent;
};

// Raises this process's soft descriptor limit (which the agent inherits)
// to at least `wanted`; false when the hard limit is lower.
bool raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// 10,000 connections are accepted and held while idle, then served.
TEST(HostileWorkloads, TenThousandIdleConnectionsAreHeldThenServed) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    // Both ends of every held connection live in this process and the agent,
    // plus the connections the agent opens to the server during a wave.
    if (!raise_descriptor_limit(kIdleConnections * 2 + 2000)) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (!raise_descriptor_limit(kIdleConnections + 2000)) {
            GTEST_SKIP() << "the descriptor limit (hard " << limit.rlim_max << ") cannot hold " << kIdleConnections
                         << " connections";
        }
    }
    Upstream upstream;
    HostileAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    const auto rss_before = resident_kib(agent.pid());

    const auto opening = Clock::now();
    std::vector<RawClient> held;
    held.reserve(kIdleConnections);
    for (std::size_t i = 0; i < kIdleConnections; ++i) {
        held.emplace_back(agent.proxy);
        ASSERT_TRUE(held.back().connected()) << "connection " << i << ": " << std::strerror(held.back().connect_error());
    }
    ASSERT_TRUE(agent.wait_for_active(static_cast<long>(kIdleConnections), 60s)) << agent.active_connections();
    const double open_secs = seconds_since(opening);
    const auto rss_held = resident_kib(agent.pid());
    ASSERT_TRUE(rss_before && rss_held);
    const double per_connection = static_cast<double>(*rss_held - *rss_before) * 1024.0 / kIdleConnections;
    std::cout << "[ figures  ] " << kIdleConnections << " idle connections held after " << open_secs
              << " s; agent RSS " << *rss_before << " KiB -> " << *rss_held << " KiB, " << per_connection
              << " bytes per idle connection\n";
    RecordProperty("idle_connections", static_cast<int>(kIdleConnections));
    RecordProperty("bytes_per_idle_connection", static_cast<int>(per_connection));
    // The sanitizer build's figure (about 30 KiB); a 16 KiB read buffer held
    // by every idle connection took it past 50 KiB.
    EXPECT_LT(per_connection, 40.0 * 1024);

    // Every connection is still open (none was dropped while idle)...
    std::size_t still_open = 0;
    for (auto& c : held) still_open += c.wait_closed(0ms) ? 0 : 1;
    EXPECT_EQ(still_open, kIdleConnections);

    // ...and served: every 20th of them here, each one with VELDER_E2E_SERVE_ALL
    // set (a minute or so in the sanitizer build), in waves so that the
    // connections the agent opens to the server stay within the limit.
    const std::size_t step = std::getenv("VELDER_E2E_SERVE_ALL") != nullptr ? 1 : 20;
    const auto serving = Clock::now();
    constexpr std::size_t kWave = 500;
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < held.size(); i += step) chosen.push_back(i);
    for (std::size_t start = 0; start < chosen.size(); start += kWave) {
        const std::size_t end = std::min(chosen.size(), start + kWave);
        for (std::size_t k = start; k < end; ++k) ASSERT_TRUE(held[chosen[k]].send(upstream.get())) << chosen[k];
        for (std::size_t k = start; k < end; ++k) {
            auto response = held[chosen[k]].read_response(60s);
            ASSERT_TRUE(response) << "connection " << chosen[k] << " got no answer";
            ASSERT_EQ(status_of(*response), 200) << *response;
        }
    }
    std::cout << "[ figures  ] served a request on " << chosen.size() << " of them in " << seconds_since(serving)
              << " s\n";
    EXPECT_EQ(upstream.requests(), chosen.size());
    held.clear();
    EXPECT_TRUE(agent.wait_for_active(0, 60s)) << agent.active_connections();
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A client that sends its head one byte a second never completes a request:
// the agent's idle limit (2 s here) ends the connection all the same, as it
// does one that never sends a byte.
TEST(HostileWorkloads, AClientTricklingItsHeadIsFreedByTheIdleLimit) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    Upstream upstream;
    HostileAgent agent({"--http-idle-timeout-secs", "2"});
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();

    RawClient silent(agent.proxy);
    ASSERT_TRUE(silent.connected());
    RawClient slow(agent.proxy);
    ASSERT_TRUE(slow.connected());
    const std::string head = upstream.get() + "X-Padding: " + std::string(200, 'a');
    const auto start = Clock::now();
    bool freed = false;
    std::size_t sent = 0;
    // One byte, then up to a second's wait for the agent to close.
    for (; sent < head.size() && !freed; ++sent) {
        if (!slow.send(head.substr(sent, 1))) {
            freed = true;
            break;
        }
        freed = slow.wait_closed(1s);
    }
    const double freed_after = seconds_since(start);
    std::cout << "[ figures  ] a trickling client was freed after " << freed_after << " s (" << sent
              << " bytes sent; idle limit 2 s)\n";
    ASSERT_TRUE(freed) << "still open after " << sent << " bytes";
    EXPECT_LT(sent, 60u);
    EXPECT_TRUE(silent.wait_closed(10s));
    EXPECT_TRUE(
        agent.agent->wait_for_log("Closing persistent HTTP/1.1 connection after inactivity of 2 seconds.", 10s, 2))
        << agent.agent->log();
    EXPECT_TRUE(agent.wait_for_active(0, 10s));
    EXPECT_EQ(upstream.requests(), 0u);

    // A connection that does finish its requests in time is still served.
    RawClient prompt(agent.proxy);
    ASSERT_TRUE(prompt.send(upstream.get()));
    auto response = prompt.read_response(30s);
    ASSERT_TRUE(response);
    EXPECT_EQ(status_of(*response), 200);
}

// Heads too large get 431; framing that could be read as two requests, or
// read differently by the agent and the server, gets 400 (501 for a
// transfer coding the agent does not implement). None of them
// reaches the server, and the connection is closed after the answer.
TEST(HostileWorkloads, OversizedHeadsAndSmugglingAttemptsAreRefusedAndNeverForwarded) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    Upstream upstream;
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    const std::string a = upstream.authority();
    const std::string second = "GET http://" + a + "/smuggled HTTP/1.1\r\nHost: " + a + "\r\n\r\n";
    const std::string post = "POST http://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\n";
    std::string many_fields;
    for (int i = 0; i < 150; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";

    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const std::vector<Case> cases = {
        {"head over 64 KiB", upstream.get().substr(0, upstream.get().size() - 2) + "X-Big: " +
                                 std::string(70 * 1024, 'b') + "\r\n\r\n",
         431},
        {"150 fields", post + many_fields + "Content-Length: 0\r\n\r\n", 431},
        {"Content-Length with Transfer-Encoding",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second, 400},
        {"Transfer-Encoding with Content-Length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + second, 400},
        {"two differing Content-Lengths", post + "Content-Length: 0\r\nContent-Length: 67\r\n\r\n" + second, 400},
        {"one length written two ways", post + "Content-Length: 8\r\nContent-Length: 08\r\n\r\n" + second, 400},
        {"a Content-Length list", post + "Content-Length: 0, 67\r\n\r\n" + second, 400},
        {"an empty Transfer-Encoding", post + "Content-Length: 67\r\nTransfer-Encoding: \r\n\r\n" + second, 400},
        {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + second, 400},
        // Lists that end in chunked when split at commas, but that the
        // parser reads as no chunked body at all (the body would be read
        // as the next request).
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + second, 400},
        {"a space inside a coding", post + "Transfer-Encoding: x y, chunked\r\n\r\n0\r\n\r\n" + second, 400},
        {"an open quote", post + "Transfer-Encoding: \"x, chunked\r\n\r\n0\r\n\r\n" + second, 400},
        {"a parameter without value", post + "Transfer-Encoding: x;y, chunked\r\n\r\n0\r\n\r\n" + second, 400},
        {"a value without parameter", post + "Transfer-Encoding: x=1, chunked\r\n\r\n0\r\n\r\n" + second, 400},
        {"Transfer-Encoding in HTTP/1.0", "POST http://" + a + "/ HTTP/1.0\r\nHost: " + a +
                                              "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second,
         400},
        {"a coding beside chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n\x1f\x8b\r\n0\r\n\r\n" + second,
         501},
        {"obsolete line folding", post + "X-Folded: a\r\n b\r\nContent-Length: 0\r\n\r\n" + second, 400},
        {"folded Content-Length", post + "Content-Length: 0\r\n 67\r\n\r\n" + second, 400},
        {"bare LF line ends", "GET http://" + a + "/ HTTP/1.1\nHost: " + a + "\n\n" + second, 400},
        {"bare LF in a field", post + "X-A: 1\nContent-Length: 0\r\n\r\n" + second, 400},
        {"space before the colon", post + "Content-Length : 0\r\n\r\n" + second, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.bytes));
        auto response = client.read_response(30s);
        ASSERT_TRUE(response) << "no answer";
        EXPECT_EQ(status_of(*response), c.status) << *response;
        EXPECT_TRUE(client.wait_closed(30s)) << "the connection stays open after the refusal";
    }
    EXPECT_EQ(upstream.requests(), 0u);

    // The same connection, the same server: a sound request goes through.
    RawClient client(agent.proxy);
    ASSERT_TRUE(client.send(upstream.get()));
    auto response = client.read_response(30s);
    ASSERT_TRUE(response);
    EXPECT_EQ(status_of(*response), 200) << *response;
    EXPECT_EQ(upstream.requests(), 1u);
    EXPECT_TRUE(agent.wait_for_active(1, 10s));
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A server whose response runs to the close (its final transfer coding is
// not chunked) beside a Content-Length: the agent reads it to the close and
// passes it on with its coding, so the rest of that response is never taken
// for the answer to the workload's next request on a kept-alive server
// connection. A workload that cannot take the coding gets 502 (an answer it
// cannot be given); one whose server sends a coding list that cannot be read
// gets 504.
TEST(HostileWorkloads, AResponseRunningToTheCloseIsNeverTakenForTheNextOne) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    const std::string rest = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
    RecordingUpstream server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nA", rest}, 1s);
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    const std::string a = "127.0.0.1:" + std::to_string(server.port());
    const auto get = [&](const std::string& path, const std::string& version) {
        return "GET http://" + a + path + " HTTP/" + version + "\r\nHost: " + a + "\r\n\r\n";
    };

    RawClient client(agent.proxy);
    for (const std::string path : {"/first", "/second"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(client.send(get(path, "1.1")));
        auto response = client.read_response(30s);
        ASSERT_TRUE(response) << agent.agent->log();
        EXPECT_EQ(status_of(*response), 200) << *response;
        EXPECT_NE(response->find("\r\ntransfer-encoding: gzip, chunked\r\n"), std::string::npos) << *response;
        EXPECT_EQ(response->find("ontent-length"), std::string::npos) << *response;
        // The server's whole body, "A" and what followed it until the close.
        EXPECT_NE(response->find("\r\nA\r\n"), std::string::npos) << *response;
        EXPECT_NE(response->find(rest), std::string::npos) << *response;
    }
    RawClient old(agent.proxy);
    ASSERT_TRUE(old.send(get("/old", "1.0")));
    auto refused = old.read_response(30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(status_of(*refused), 502) << *refused;

    // One request on each server connection, each as the workload sent it
    // (the last one is recorded once the server's pause ends).
    const auto received = server.requests_once(3, 10s);
    ASSERT_EQ(received.size(), 3u);
    const std::vector<std::string> paths = {"/first", "/second", "/old"};
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(parse_raw_request(received[i]).target, paths[i]) << received[i];
        EXPECT_EQ(received[i].find("GET ", 1), std::string::npos) << received[i];
    }

    // A coding list that cannot be read: 504, on the same workload
    // connection as before.
    RecordingUpstream unreadable({"HTTP/1.1 200 OK\r\nTransfer-Encoding: x y, chunked\r\n\r\n0\r\n\r\n" + rest},
                                 0ms);
    const std::string b = "127.0.0.1:" + std::to_string(unreadable.port());
    for (const std::string path : {"/a", "/b"}) {
        ASSERT_TRUE(client.send("GET http://" + b + path + " HTTP/1.1\r\nHost: " + b + "\r\n\r\n"));
        auto response = client.read_response(30s);
        ASSERT_TRUE(response) << agent.agent->log();
        EXPECT_EQ(status_of(*response), 504) << *response;
    }
    EXPECT_EQ(unreadable.requests().size(), 2u);
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// CONNECTs whose workloads never send a byte (no ClientHello) and whose
// server says nothing either: the tunnels are held while the workloads
// are, and everything they took is given back when the workloads leave.
TEST(HostileWorkloads, SilentConnectTunnelsLeaveNothingBehind) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    Upstream upstream;
    HostileAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    const std::string connect =
        "CONNECT " + upstream.authority() + " HTTP/1.1\r\nHost: " + upstream.authority() + "\r\n\r\n";
    // A first tunnel, so that what the agent keeps once for all (pools,
    // caches) is in place before counting.
    const std::size_t before_warm_up = open_descriptors(agent.pid());
    {
        RawClient warm(agent.proxy);
        ASSERT_TRUE(warm.send(connect));
        ASSERT_TRUE(warm.read_response(30s));
    }
    ASSERT_TRUE(agent.wait_for_active(0, 30s));
    // A tunnel leaves the connection gauge when the CONNECT hands over, so
    // the gauge says nothing of the warm-up tunnel's own pair: wait for it
    // to go (what the agent keeps for good, if anything, stays counted).
    (void)eventually([&] { return open_descriptors(agent.pid()) <= before_warm_up; }, 10s, 100ms);
    const std::size_t descriptors = open_descriptors(agent.pid());

    constexpr int kTunnels = 200;
    std::vector<RawClient> silent;
    for (int i = 0; i < kTunnels; ++i) {
        silent.emplace_back(agent.proxy);
        ASSERT_TRUE(silent.back().send(connect));
    }
    for (auto& c : silent) {
        auto response = c.read_response(30s);
        ASSERT_TRUE(response);
        ASSERT_EQ(status_of(*response), 200) << *response;
    }
    // Each tunnel holds its workload's connection and one to the server.
    EXPECT_TRUE(eventually([&] { return open_descriptors(agent.pid()) >= descriptors + 2 * kTunnels; }, 30s, 100ms))
        << open_descriptors(agent.pid());

    silent.clear();
    EXPECT_TRUE(eventually([&] { return open_descriptors(agent.pid()) <= descriptors; }, 30s, 100ms))
        << open_descriptors(agent.pid()) << " descriptors open, " << descriptors << " before";
    EXPECT_EQ(upstream.requests(), 0u);
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Decrypted CONNECTs whose workloads never send their ClientHello: the agent
// waits for each handshake as long as for an idle connection (5 s here),
// then reports the failed decryption and gives back what the tunnel took.
// Other workloads are served while the tunnels are held.
TEST(HostileWorkloads, SilentDecryptedTunnelsAreFreedByTheHandshakeLimit) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    fakecp::FakeControlPlane fake;
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    Upstream upstream;
    // Tunnels to this port are to be decrypted (nothing listens there: a
    // decrypted tunnel reaches its server only for a request).
    const auto silent_port = support::held_port();
    const std::string target = "silent.velder.test:" + std::to_string(silent_port);
    fake.commander().set_responder(fakecp::Rpc::GetPolicy, [silent_port](const fakecp::GrpcCall& call) {
        const auto request = call.request_as<korvel::PolicyRequest>().client_request();
        const bool decrypt = request.find("\"targetPort\":" + std::to_string(silent_port)) != std::string::npos;
        return fakecp::FakeControlPlane::policy_reply(
            std::string(R"({"version":"1.0.0","id":"d-silent","issuedAt":"t0","expirationTime":"t1",)") +
                R"("clientWorkload":{"id":"cw","name":"client","tls":)" + (decrypt ? "true" : "false") +
                R"(},"targetWorkload":{"action":"forward"}})",
            300);
    });
    constexpr int kLimitSecs = 5;
    // The sanitizer build holds freed memory back for a while, which would
    // hide what the agent gives back; the variable means nothing elsewhere.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string no_quarantine = (sanitizer != nullptr ? std::string(sanitizer) + ":" : std::string()) +
                                      "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    AgentAgainstFake agent(fake, {"--http-idle-timeout-secs", std::to_string(kLimitSecs), "--registration-buffer", "0"},
                           {{"ASAN_OPTIONS", no_quarantine}});
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log() << agent.stderr_text();
    const auto proxy = agent.proxy_port();
    ASSERT_TRUE(eventually([&] { return RawClient(proxy).connected(); }, 30s, 50ms)) << agent.log();
    const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    const std::string timed_out = "Failed to decrypt stream. Error TLS handshake timed out";

    // A first silent tunnel has the host's key pair made and cached, and a
    // plain request opens the forwarding path: what the agent keeps once for
    // all is in place before the descriptors are counted.
    {
        RawClient first(proxy);
        ASSERT_TRUE(first.send(connect));
        auto response = first.read_response(30s);
        ASSERT_TRUE(response) << agent.log();
        ASSERT_EQ(status_of(*response), 200) << *response;
        ASSERT_TRUE(first.wait_closed(60s)) << agent.log();
    }
    ASSERT_EQ(proxied_status(proxy, upstream), 200) << agent.log();
    ASSERT_TRUE(agent.wait_for_log(timed_out, 1, 10s)) << agent.log();
    // Kept-alive connections to the server are pooled per worker thread: a
    // plain request served on another worker keeps one more. Those are not
    // the tunnels' and are left out of the count.
    const auto own_descriptors = [&] {
        return open_descriptors(agent.pid()) - connections_to_port(agent.pid(), upstream.port());
    };
    const std::size_t descriptors = own_descriptors();
    const auto rss_before = resident_kib(agent.pid());

    // Two waves: what the first leaves in the agent's resident set is mostly
    // the allocator's high-water mark, which the second reuses; memory kept
    // per tunnel would grow again by as much.
    constexpr int kTunnels = 200;
    std::vector<long> rss_after;
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        std::vector<RawClient> silent;
        silent.reserve(kTunnels);
        for (int i = 0; i < kTunnels; ++i) {
            silent.emplace_back(proxy);
            ASSERT_TRUE(silent.back().send(connect)) << i;
        }
        std::vector<Clock::time_point> answered;
        for (auto& c : silent) {
            auto response = c.read_response(30s);
            ASSERT_TRUE(response) << agent.log();
            ASSERT_EQ(status_of(*response), 200) << *response;
            answered.push_back(Clock::now());
        }
        const std::size_t held = own_descriptors();

        // Others are served while the tunnels wait for their handshakes.
        EXPECT_EQ(proxied_status(proxy, upstream), 200) << agent.log();
        std::size_t still_open = 0;
        for (auto& c : silent) still_open += c.wait_closed(0ms) ? 0 : 1;
        EXPECT_GT(still_open, 0u) << "every tunnel was freed before the plain request was answered";

        // Each one is closed by the agent.
        double first_freed = 1e9, last_freed = 0;
        for (std::size_t i = 0; i < silent.size(); ++i) {
            ASSERT_TRUE(silent[i].wait_closed(60s)) << "tunnel " << i << " is still open\n" << agent.log();
            const double after = std::chrono::duration<double>(Clock::now() - answered[i]).count();
            first_freed = std::min(first_freed, after);
            last_freed = std::max(last_freed, after);
        }
        silent.clear();
        EXPECT_TRUE(eventually([&] { return own_descriptors() <= descriptors; }, 30s, 100ms))
            << own_descriptors() << " descriptors open, " << descriptors << " before";
        rss_after.push_back(resident_kib(agent.pid()).value_or(-1));
        std::cout << "[ figures  ] " << kTunnels << " silent decrypted tunnels (handshake limit " << kLimitSecs
                  << " s): freed " << first_freed << " s to " << last_freed << " s after their CONNECT was answered; "
                  << "descriptors " << descriptors << " before, " << held << " while held, "
                  << own_descriptors() << " after; " << still_open
                  << " still held when a plain request was served; agent RSS " << rss_before.value_or(-1)
                  << " KiB before, " << rss_after.back() << " KiB after\n";
    }
    ASSERT_TRUE(rss_before && rss_after.size() == 2);
    EXPECT_LT(rss_after[1] - rss_after[0], (rss_after[0] - *rss_before) / 2)
        << "resident set " << *rss_before << " KiB, then " << rss_after[0] << " KiB, then " << rss_after[1] << " KiB";
    // One line a second for all of them, with the count (held-back counts
    // are written within a second).
    EXPECT_TRUE(eventually([&] { return occurrences_of(agent.log(), timed_out) == 2 * kTunnels + 1; }, 30s, 100ms))
        << occurrences_of(agent.log(), timed_out);
    // The key pair was made once and served every tunnel.
    EXPECT_EQ(fake.commander().calls(fakecp::Rpc::GetCertificate).size(), 1u);

    // Each freed tunnel is reported as a failed decryption.
    std::size_t reported = 0;
    EXPECT_TRUE(eventually(
        [&] {
            agent.flush_events();
            reported = 0;
            for (const auto& e : reported_events(fake)) {
                const auto* outcome = e.if_contains("outcome");
                const auto* reason = outcome && outcome->is_object() ? outcome->as_object().if_contains("reason") : nullptr;
                reported += reason && reason->is_string() &&
                            reason->as_string() == "Failed to decrypt, TLS handshake timed out";
            }
            return reported == 2 * kTunnels + 1;
        },
        60s, 500ms))
        << reported << " reported";
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

// Out of descriptors, the agent stops accepting for a moment at a time
// rather than spinning on failed accepts, and serves again once held
// connections close.
TEST(HostileWorkloads, OutOfDescriptorsTheAgentPausesAcceptingAndRecovers) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    Upstream upstream;
    HostileAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    // One request served first: what a process sets up once (and the
    // sanitizer build's type checks, which need descriptors of their own)
    // is in place before the descriptors run out.
    ASSERT_EQ(proxied_status(agent.proxy, upstream), 200) << agent.agent->log();
    // Its connection's streams are gone too: the sanitizer's first check of
    // their deletion needs descriptors as well.
    ASSERT_TRUE(agent.wait_for_active(0, 30s)) << agent.active_connections();

    // Room for a few more connections than the agent holds open now.
    const std::size_t in_use = open_descriptors(agent.pid());
    rlimit low{static_cast<rlim_t>(in_use + 8), static_cast<rlim_t>(in_use + 8)};
    rlimit old{};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &low, &old), 0) << std::strerror(errno);

    std::vector<RawClient> held;
    for (int i = 0; i < 40; ++i) {
        held.emplace_back(agent.proxy);
        ASSERT_TRUE(held.back().connected());
    }
    ASSERT_TRUE(agent.agent->wait_for_log("Too many open files", 30s)) << agent.agent->log();
    const std::size_t limit = in_use + 8;

    // While exhausted the agent waits between attempts: little CPU.
    const auto cpu_before = cpu_seconds(agent.pid());
    const auto window_start = Clock::now();
    RawClient probe(agent.proxy);  // queued behind the others, never accepted meanwhile
    EXPECT_FALSE(probe.read_response(3s));
    const double window = seconds_since(window_start);
    const auto cpu_after = cpu_seconds(agent.pid());
    ASSERT_TRUE(cpu_before && cpu_after);
    std::cout << "[ figures  ] out of descriptors (limit " << limit << "): " << (*cpu_after - *cpu_before)
              << " s CPU over " << window << " s\n";
    EXPECT_LT(*cpu_after - *cpu_before, window * 0.3);

    // Freed: the queued connections are accepted, and new ones are served.
    const auto freeing = Clock::now();
    held.clear();
    probe.close();
    std::optional<std::string> response;
    ASSERT_TRUE(eventually(
        [&] {
            RawClient client(agent.proxy);
            if (!client.send(upstream.get())) return false;
            response = client.read_response(5s);
            return response.has_value();
        },
        60s, 100ms))
        << agent.agent->log() << agent.agent->child().stderr_text();
    std::cout << "[ figures  ] recovered " << seconds_since(freeing) << " s after the held connections closed\n";
    EXPECT_EQ(status_of(*response), 200) << *response;
    EXPECT_TRUE(agent.wait_for_active(0, 30s)) << agent.active_connections();
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Connections held open to the service and metrics ports without a word:
// beyond each endpoint's cap (64) they are closed at once, the rest once the
// idle limit (the proxy's, 5 s here) passes. Meanwhile the proxy serves.
TEST(HostileWorkloads, SilentConnectionsToTheServiceAndMetricsPortsAreCappedAndFreed) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    Upstream upstream;
    HostileAgent agent({"--http-idle-timeout-secs", "5"});
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    const std::size_t descriptors_before = open_descriptors(agent.pid());
    const auto rss_before = resident_kib(agent.pid());

    constexpr std::size_t kHeld = 200;
    constexpr std::size_t kCap = 64;
    std::vector<RawClient> metrics_held, service_held;
    for (std::size_t i = 0; i < kHeld; ++i) {
        metrics_held.emplace_back(agent.metrics);
        service_held.emplace_back(agent.service);
        ASSERT_TRUE(metrics_held.back().connected() && service_held.back().connected()) << i;
    }
    const auto closed = [](std::vector<RawClient>& held) {
        std::size_t n = 0;
        for (auto& c : held) n += c.wait_closed(0ms) ? 1 : 0;
        return n;
    };
    std::size_t metrics_closed = 0, service_closed = 0;
    const bool capped = eventually(
        [&] {
            metrics_closed = closed(metrics_held);
            service_closed = closed(service_held);
            return metrics_closed == kHeld - kCap && service_closed == kHeld - kCap;
        },
        4s, 100ms);
    const std::size_t descriptors_held = open_descriptors(agent.pid());
    const auto rss_held = resident_kib(agent.pid());
    std::cout << "[ figures  ] " << kHeld << " silent connections to each of the service and metrics ports: "
              << metrics_closed << " and " << service_closed << " closed at once; agent descriptors "
              << descriptors_before << " -> " << descriptors_held << ", RSS " << rss_before.value_or(-1) << " KiB -> "
              << rss_held.value_or(-1) << " KiB\n";
    EXPECT_TRUE(capped) << metrics_closed << " metrics and " << service_closed << " service connections closed";
    EXPECT_EQ(proxied_status(agent.proxy, upstream), 200) << agent.agent->log();
    EXPECT_TRUE(agent.agent->wait_for_log("The metrics endpoint serves 64 connections already", 10s));
    EXPECT_TRUE(agent.agent->wait_for_log("The service endpoint serves 64 connections already", 10s));

    for (auto* held : {&metrics_held, &service_held}) {
        for (std::size_t i = 0; i < held->size(); ++i) {
            ASSERT_TRUE((*held)[i].wait_closed(20s)) << "connection " << i << " outlived the idle limit";
        }
    }
    EXPECT_EQ(curl("GET", agent.metrics, "/metrics").status, 200);
    EXPECT_EQ(curl("GET", agent.service, "/health").status, 200);
    // The request served meanwhile left a connection to the server pooled.
    const auto own_descriptors = [&] {
        return open_descriptors(agent.pid()) - connections_to_port(agent.pid(), upstream.port());
    };
    EXPECT_TRUE(eventually([&] { return own_descriptors() <= descriptors_before; }, 10s, 100ms))
        << own_descriptors() << " descriptors open, " << descriptors_before << " before";
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Heads beyond 8 KiB get 431 from both endpoints, and the connection ends.
TEST(HostileWorkloads, OversizedHeadsToTheServiceAndMetricsPortsGet431) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    const std::pair<std::uint16_t, const char*> endpoints[] = {{agent.metrics, "/metrics"}, {agent.service, "/health"}};
    for (const auto& [port, path] : endpoints) {
        SCOPED_TRACE(path);
        RawClient client(port);
        ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
                                std::string(9 * 1024, 'b') + "\r\n\r\n"));
        auto response = client.read_response(10s);
        ASSERT_TRUE(response) << "no answer";
        EXPECT_EQ(status_of(*response), 431) << *response;
        EXPECT_TRUE(client.wait_closed(10s));
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A service manager's soft limit of descriptors (lower here than the hard
// one) is raised to the hard limit as the agent starts, and said once.
TEST(HostileWorkloads, TheSoftDescriptorLimitIsRaisedToTheHardLimitAtStart) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    constexpr rlim_t kLow = 512;
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= kLow) GTEST_SKIP() << "hard limit " << own.rlim_max;
    rlimit low = own;
    low.rlim_cur = kLow;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::optional<HostileAgent> agent;
    agent.emplace();  // inherits the low soft limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(agent->wait_until_serving()) << agent->agent->log();

    rlimit now{};
    ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, nullptr, &now), 0);
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
    EXPECT_EQ(now.rlim_max, own.rlim_max == RLIM_INFINITY ? now.rlim_max : own.rlim_max);
    const std::string line = "Open-file limit raised from 512 to " + std::to_string(now.rlim_cur) + ".";
    EXPECT_EQ(count_of(agent->agent->log(), line), 1u) << agent->agent->log();
    EXPECT_EQ(agent->agent->stop(), std::optional<int>(0));
}

// Kept-alive connections to a server that closes them when idle (nginx's
// keep-alive time-out, 1 s here) are closed by the agent at once, not left
// half closed until the pool is used again.
TEST(HostileWorkloads, PooledServerConnectionsAreClosedOnceTheServerClosesThem) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    TempDir dir;
    const auto port = support::held_port();
    const std::string p = std::to_string(port);
    httpclient::test::Nginx nginx(dir.path(),
                                  "server { listen 127.0.0.1:" + p + "; keepalive_timeout 1s;\n"
                                  "  location / { return 200 \"ok\"; } }",
                                  {port});
    HostileAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    const std::string request = "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n";

    // Requests at once, each on a connection of its own: the agent opens
    // several server connections and keeps them for reuse.
    constexpr int kAtOnce = 35;
    std::vector<RawClient> clients;
    for (int i = 0; i < kAtOnce; ++i) {
        clients.emplace_back(agent.proxy);
        ASSERT_TRUE(clients.back().send(request));
    }
    for (auto& c : clients) {
        auto response = c.read_response(30s);
        ASSERT_TRUE(response) << agent.agent->log();
        ASSERT_EQ(status_of(*response), 200) << *response;
    }
    const std::size_t pooled = connections_to_port(agent.pid(), port);
    EXPECT_GT(pooled, 0u);

    std::this_thread::sleep_for(1s + 5s);  // nginx closes them after 1 s
    const std::size_t left = connections_to_port(agent.pid(), port);
    std::cout << "[ figures  ] " << pooled << " pooled server connections; " << left
              << " still held (half closed) 5 s after the server closed them\n";
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A server that answers before it has read the request body (401 without
// reading it, 413 and closing) is heard at once: its answer reaches the
// workload while the workload still holds back most of its body, and the
// rest is never waited for.
TEST(HostileWorkloads, AServersEarlyAnswerReachesTheWorkloadWhileItsBodyIsUnsent) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    struct Case {
        const char* name;
        std::string reply;
        bool close;
        int status;
    };
    const std::vector<Case> cases = {
        {"401 without reading the body",
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\nWWW-Authenticate: Basic\r\n\r\ndenied", false, 401},
        {"413 and close", "HTTP/1.1 413 Content Too Large\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig", true,
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EarlyAnswerUpstream server(c.reply, c.close);
        const std::string a = "127.0.0.1:" + std::to_string(server.port());
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.connected());
        const auto start = Clock::now();
        // 16 KiB of an announced 8 MiB: the rest only if the server asks.
        ASSERT_TRUE(client.send("POST http://" + a + "/upload HTTP/1.1\r\nHost: " + a +
                                "\r\nContent-Length: 8388608\r\n\r\n" + std::string(16 * 1024, 'b')));
        auto response = client.read_response(15s);
        ASSERT_TRUE(response) << "no answer\n" << agent.agent->log();
        std::cout << "[ figures  ] " << c.name << ": the answer reached the workload in " << seconds_since(start)
                  << " s\n";
        EXPECT_EQ(status_of(*response), c.status) << *response;
        EXPECT_NE(response->find(c.reply.substr(c.reply.size() - 3)), std::string::npos) << "its body goes on too";
        EXPECT_TRUE(client.wait_closed(10s)) << "the connection ends: the rest of the body is no request";
        EXPECT_EQ(server.answered(), 1u);
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A server that answers 200 at once and then reads the body (an upload
// acknowledged early), and one that echoes the body as it reads it: the
// whole body reaches the server and the whole answer the workload, although
// the workload sends its second half only after the answer began.
TEST(HostileWorkloads, AServerThatAnswersWhileItReadsGetsTheWholeBody) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    const std::string first = "0123456789";
    const std::string second = "abcdefghij";
    std::mutex mutex;
    std::string received;  // the body as the server read it
    const auto post = [&](std::uint16_t port) {
        const std::string a = "127.0.0.1:" + std::to_string(port);
        return "POST http://" + a + "/upload HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 20\r\n\r\n" + first;
    };
    {
        SCOPED_TRACE("acknowledged at once");
        ScriptedUpstream server([&](int s) {
            if (read_head(s).empty()) return;
            send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\naccepted");
            const std::string body = read_bytes(s, 20, 10s);
            std::lock_guard lock(mutex);
            received = body;
        });
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.send(post(server.port())));
        auto response = client.read_response(15s);
        ASSERT_TRUE(response) << "no answer\n" << agent.agent->log();
        EXPECT_EQ(status_of(*response), 200) << *response;
        EXPECT_TRUE(response->ends_with("accepted")) << *response;
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(client.send(second));
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard lock(mutex);
                return received.size() == 20;
            },
            15s, 50ms));
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, first + second);
    }
    {
        SCOPED_TRACE("echoed as it is read");
        received.clear();
        ScriptedUpstream server([&](int s) {
            if (read_head(s).empty()) return;
            send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            for (int half = 0; half < 2; ++half) {
                const std::string piece = read_bytes(s, 10, 10s);
                {
                    std::lock_guard lock(mutex);
                    received += piece;
                }
                if (piece.empty()) return;
                send_all(s, "a\r\n" + piece + "\r\n");
            }
            send_all(s, "0\r\n\r\n");
        });
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.send(post(server.port())));
        // The second half goes out only once the first came back.
        auto echoed = client.read_until(first, 15s);
        ASSERT_TRUE(echoed) << "the first half's echo did not come back\n" << agent.agent->log();
        EXPECT_EQ(status_of(*echoed), 200) << *echoed;
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(client.send(second));
        auto rest = client.read_until("\r\n0\r\n\r\n", 15s);
        ASSERT_TRUE(rest) << "the echo stopped after its first part\n" << agent.agent->log();
        EXPECT_NE(rest->find(second), std::string::npos) << *rest;
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, first + second);
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Responses the agent cannot relay as framed: a body whose chunked coding is
// not the last one still holds its chunks and goes on byte for byte with its
// codings as they came, ending with the close; a status code below 100 is no
// response (502, and the server's connection is dropped).
TEST(HostileWorkloads, ResponsesRelayedAsTheyCameOrRefused) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    const auto get = [](std::uint16_t port) {
        const std::string a = "127.0.0.1:" + std::to_string(port);
        return "GET http://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\n\r\n";
    };
    {
        SCOPED_TRACE("chunked, gzip");
        const std::string coded = "5\r\n\x1f\x8b\x08\x01\x02\r\n0\r\n\r\nthe end";
        ScriptedUpstream server([&](int s) {
            if (read_head(s).empty()) return;
            send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + coded);
        });
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.send(get(server.port())));
        auto response = client.read_until("the end", 15s);
        ASSERT_TRUE(response) << "no answer\n" << agent.agent->log();
        EXPECT_EQ(status_of(*response), 200) << *response;
        const auto head_end = response->find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const std::string head = response->substr(0, head_end + 2);
        EXPECT_NE(head.find("\r\ntransfer-encoding: chunked, gzip\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
        EXPECT_EQ(response->substr(head_end + 4), coded);
        EXPECT_TRUE(client.wait_closed(10s)) << "the close ends the body";
    }
    {
        SCOPED_TRACE("status 099");
        std::atomic<bool> dropped = false;
        ScriptedUpstream server([&](int s) {
            if (read_head(s).empty()) return;
            send_all(s, "HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nok");
            pollfd p{s, POLLIN, 0};
            char c = 0;
            dropped = ::poll(&p, 1, 10000) > 0 && ::recv(s, &c, 1, 0) == 0;
        });
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.send(get(server.port())));
        auto response = client.read_response(15s);
        ASSERT_TRUE(response) << "no answer\n" << agent.agent->log();
        EXPECT_EQ(status_of(*response), 502) << *response;
        EXPECT_TRUE(eventually([&] { return dropped.load(); }, 15s, 50ms)) << "the server's connection is dropped";
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A workload's connection in plain POSIX sockets that can tell how the agent
// ended it: cleanly (the end of the stream) or by a reset.
struct Ending {
    std::string bytes;  // everything that came
    bool reset = false;
    bool ended = false;  // the agent ended the connection within the limit
};

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Ending read_to_end(int fd, std::chrono::milliseconds limit) {
    Ending e;
    const auto until = Clock::now() + limit;
    char buf[16384];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            e.bytes.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        e.ended = true;
        e.reset = n < 0 && errno == ECONNRESET;
        break;
    }
    return e;
}

// A 4 MiB (or 8 MiB) upload by a real client: curl, or Python's http.client,
// which sends the whole body before it reads a byte of the answer. The
// status and the length of the answer's body, or what failed.
std::string upload_by(const std::string& client, std::uint16_t proxy, std::uint16_t server, const TempDir& dir,
                      std::size_t bytes) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server) + "/upload";
    if (client == "curl") {
        const auto file = dir.path() / "body";
        {
            std::ofstream out(file, std::ios::binary);
            out << std::string(bytes, 'b');
        }
        auto done =
            run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--max-time", "60", "--proxy",
                 "http://127.0.0.1:" + std::to_string(proxy), "--data-binary", "@" + file.string(), url},
                {});
        return done.status == 0 ? done.out : "curl failed: " + done.err;
    }
    // Through the proxy when one is named, else straight to the server.
    static const char* script = R"(
import http.client, sys
proxy, server, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
c = http.client.HTTPConnection('127.0.0.1', proxy or server, timeout=60)
try:
    c.request('POST', 'http://127.0.0.1:%d/upload' % server if proxy else '/upload', body=b'b' * size)
    r = c.getresponse()
    print(r.status, len(r.read()), end='')
except Exception as e:
    print('python failed:', type(e).__name__, e, end='')
)";
    auto done =
        run({"/usr/bin/python3", "-c", script, std::to_string(proxy), std::to_string(server), std::to_string(bytes)}, {});
    return done.out;
}

// The Content-Length of a request head read by a ScriptedUpstream.
std::size_t announced(const std::string& head) {
    return static_cast<std::size_t>(std::stoull("0" + parse_raw_request(head).header("content-length")));
}

// A server that answers at once and then reads the whole body (an upload
// acknowledged early, a redirect): real clients go on sending when the
// answer does not tell them to stop, and the server gets every byte, as it
// does without the agent.
TEST(HostileWorkloads, UploadsAnsweredEarlyByRealClientsReachTheServerWhole) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    TempDir dir;
    constexpr std::size_t kBody = 4 * 1024 * 1024;
    struct Case {
        const char* client;
        std::string reply;
        std::string expected;  // what the client reports
    };
    // curl stops sending after a 3xx itself, with or without the agent:
    // Python's http.client, which sends everything first, takes the redirect.
    const std::vector<Case> cases = {
        {"curl", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\naccepted", "200 8"},
        {"curl", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "200 0"},
        {"python", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", "302 0"},
        {"python", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\naccepted", "200 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + ": " + c.reply.substr(0, 12));
        std::atomic<std::size_t> received = 0;
        std::atomic<bool> served = false;
        ScriptedUpstream server([&](int s) {
            const std::string head = read_head(s);
            if (head.empty()) return;
            send_all(s, c.reply);
            received = read_bytes(s, announced(head), 30s).size();
            served = true;
        });
        EXPECT_EQ(upload_by(c.client, agent.proxy, server.port(), dir, kBody), c.expected) << agent.agent->log();
        EXPECT_TRUE(eventually([&] { return served.load(); }, 30s, 50ms));
        EXPECT_EQ(received.load(), kBody);
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A server that refuses at once (401, 413) and then reads the body to its end
// before it closes: a client that sends its whole 8 MiB before it reads
// (Python's http.client) gets the refusal and its whole body, through the
// agent as without it. The agent stops forwarding the body, half-closes the
// workload's connection after the answer and drops what still comes, so
// that no reset destroys the answer.
TEST(HostileWorkloads, EarlyRefusalsReachAClientThatSendsItsWholeBodyFirst) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    TempDir dir;
    constexpr std::size_t kBody = 8 * 1024 * 1024;
    // Larger than what the sockets between them buffer: the answer gets out
    // only while the client's body is taken.
    const std::string denied(4 * 1024 * 1024, 'd');
    const std::vector<std::string> replies = {
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nContent-Length: " + std::to_string(denied.size()) +
            "\r\n\r\n" + denied,
        "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbig",
    };
    for (const auto& reply : replies) {
        const std::string status = reply.substr(9, 3);
        const std::string expected = status + (status == "401" ? " " + std::to_string(denied.size()) : std::string(" 3"));
        // Like a real server, it drains while its answer goes out: an answer
        // larger than the sockets' buffers would otherwise stall against a
        // client that reads only once it has sent everything.
        ScriptedUpstream server([&](int s) {
            const std::string head = read_head(s);
            if (head.empty()) return;
            std::thread answer([&] { send_all(s, reply); });
            (void)read_bytes(s, announced(head), 30s);
            answer.join();
        });
        SCOPED_TRACE(status);
        EXPECT_EQ(upload_by("python", 0, server.port(), dir, kBody), expected) << "without the agent";
        EXPECT_EQ(upload_by("python", agent.proxy, server.port(), dir, kBody), expected) << agent.agent->log();
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Bytes the agent has not read yet on its side of the workload connection
// `client_port` to the proxy port (the receive queue), or -1 when unknown.
long agent_unread(std::uint16_t proxy, std::uint16_t client_port) {
    char local[8];
    char remote[8];
    std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(proxy));
    std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(client_port));
    std::istringstream lines(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string sl, l, r, state, queues;
        if (!(fields >> sl >> l >> r >> state >> queues) || !l.ends_with(local) || !r.ends_with(remote)) continue;
        return std::strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
    }
    return -1;
}

// An early answer without a body is relayed at once whatever its status,
// while the server reads nothing more and the workload's body waits unread
// in the agent; a workload that then leaves, by a reset or by closing (its
// end arrives before the rest of its body), ends the exchange and the
// server's connection at once, though nothing reads its connection.
TEST(HostileWorkloads, BodilessEarlyAnswersAreRelayedAtOnceAndAClientThatLeavesIsNoticed) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    struct Case {
        const char* name;
        std::string reply;
        int status;
    };
    const std::vector<Case> cases = {
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", 204},
        {"200 with Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reset ? ", the workload resets" : ", the workload closes"));
            EarlyAnswerUpstream server(c.reply, false);
            const std::string a = "127.0.0.1:" + std::to_string(server.port());
            const int fd = connect_to(agent.proxy);
            ASSERT_GE(fd, 0);
            sockaddr_in self{};
            socklen_t self_size = sizeof self;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size);
            const std::uint16_t client_port = ntohs(self.sin_port);
            ASSERT_TRUE(send_all(
                fd, "POST http://" + a + "/upload HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 67108864\r\n\r\n"));
            const auto start = Clock::now();
            std::string head;
            for (char ch = 0; !head.ends_with("\r\n\r\n") && seconds_since(start) < 15;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) == 1 && ::recv(fd, &ch, 1, 0) == 1) head += ch;
            }
            ASSERT_EQ(status_of(head), c.status) << "no answer within 15 s: " << head << agent.agent->log();
            EXPECT_EQ(head.find("connection: close"), std::string::npos) << head;
            // The body goes on in small pieces until the agent stops reading
            // it (the buffers towards the server are full): the rest waits
            // in the agent's receive queue, with room for the workload's end.
            const std::string piece(32 * 1024, 'b');
            bool stalled = false;
            for (int i = 0; i < 2000 && !stalled; ++i) {
                ASSERT_TRUE(send_all(fd, piece));
                std::this_thread::sleep_for(20ms);
                if (agent_unread(agent.proxy, client_port) <= 0) continue;
                std::this_thread::sleep_for(500ms);
                stalled = agent_unread(agent.proxy, client_port) > 0;
            }
            ASSERT_TRUE(stalled) << "the agent read the whole body";
            ASSERT_EQ(connections_to_port(agent.pid(), server.port()), 1u);
            if (reset) {
                ::linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::close(fd);
            EXPECT_TRUE(eventually([&] { return connections_to_port(agent.pid(), server.port()) == 0; }, 15s, 50ms))
                << "the server's connection stays open";
            EXPECT_TRUE(agent.wait_for_active(0, 15s)) << "the workload's connection stays open";
        }
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// An answer whose server resets its connection in the middle of the body
// reaches the workload as broken: a body that runs to the close ends with a
// reset, not the end of the stream; a chunked one without its last chunk; one
// of a known length short of it.
TEST(HostileWorkloads, ARelayedAnswerThatBreaksOffLooksBroken) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    struct Case {
        const char* name;
        std::string head;
        std::string part;  // of the body, before the server's reset
    };
    const std::vector<Case> cases = {
        {"to the close (chunked, gzip)", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         "5\r\n\x1f\x8b\x08\x01\x02\r\n"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n"},
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> sent = false;
        ScriptedUpstream server([&](int s) {
            if (read_head(s).empty()) return;
            send_all(s, c.head + c.part);
            std::this_thread::sleep_for(300ms);
            ::linger l{1, 0};
            ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            sent = true;
        });
        const std::string a = "127.0.0.1:" + std::to_string(server.port());
        const int fd = connect_to(agent.proxy);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET http://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\n\r\n"));
        const Ending e = read_to_end(fd, 15s);
        ::close(fd);
        ASSERT_TRUE(e.ended) << e.bytes << agent.agent->log();
        EXPECT_EQ(status_of(e.bytes), 200) << e.bytes;
        EXPECT_NE(e.bytes.find(c.part), std::string::npos) << "the part that came goes on: " << e.bytes;
        if (c.head.find("gzip") != std::string::npos) {
            EXPECT_TRUE(e.reset) << "a clean end would pass for the body's end: " << e.bytes;
        } else if (c.head.find("chunked") != std::string::npos) {
            EXPECT_FALSE(e.bytes.ends_with("0\r\n\r\n")) << e.bytes;
        } else {
            EXPECT_NE(e.bytes.find("content-length: 100"), std::string::npos) << e.bytes;
            EXPECT_TRUE(e.bytes.ends_with("\r\n\r\nhello")) << e.bytes;
        }
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Framing fields an HTTP/1.0 workload can take: no Transfer-Encoding, not
// even in the head of an answer without a body (to HEAD, a 304); an answer
// whose transfer coding it cannot take is one the agent cannot deliver (502,
// as for an invalid answer).
TEST(HostileWorkloads, HttpTenWorkloadsGetNoTransferEncoding) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    ScriptedUpstream server([&](int s) {
        const auto request = parse_raw_request(read_head(s));
        if (request.method == "HEAD") {
            send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: 1\r\n\r\n");
        } else if (request.target == "/304") {
            send_all(s, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\nETag: \"x\"\r\n\r\n");
        } else {
            send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n");
        }
    });
    const std::string a = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string method;
        std::string path;
        int status;
    };
    const std::vector<Case> cases = {{"HEAD", "/", 200}, {"GET", "/304", 304}, {"GET", "/gzip", 502}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.send(c.method + " http://" + a + c.path + " HTTP/1.0\r\nHost: " + a + "\r\n\r\n"));
        auto head = client.read_until("\r\n\r\n", 15s);
        ASSERT_TRUE(head) << agent.agent->log();
        EXPECT_EQ(status_of(*head), c.status) << *head;
        EXPECT_EQ(head->find("transfer-encoding"), std::string::npos) << *head;
        EXPECT_EQ(head->find("Transfer-Encoding"), std::string::npos) << *head;
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A body that turns out broken after its head went to the server (chunked
// framing the agent cannot read, or a workload that stops sending before
// the end): the workload gets 400, not a gateway error, and the server
// never receives it as a complete request.
TEST(HostileWorkloads, ABodyBrokenAfterItsHeadWentOnGets400AndNeverArrivesWhole) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    RecordingUpstream upstream;
    HostileAgent agent;
    ASSERT_TRUE(agent.wait_until_serving()) << agent.agent->log();
    const std::string a = "127.0.0.1:" + std::to_string(upstream.port());
    const std::string chunked = "POST http://" + a + "/ HTTP/1.1\r\nHost: " + a +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string rest;
        bool end_sending;  // the workload closes its sending side after `rest`
    };
    const std::vector<Case> cases = {
        {"chunk size overflow", chunked, "fffffffffffffffffffff\r\nx\r\n0\r\n\r\n", false},
        {"chunk extension over 64 KiB", chunked, "5;ext=" + std::string(70 * 1024, 'e') + "\r\nworld\r\n0\r\n\r\n",
         false},
        {"trailer line without a colon", chunked, "0\r\nnot a field\r\n\r\n", false},
        {"Content-Length 100, 25 bytes sent",
         "POST http://" + a + "/ HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 100\r\n\r\n", std::string(25, 'x'),
         true},
        {"chunked without its last chunk", chunked, "5\r\nworld\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = upstream.requests().size();
        RawClient client(agent.proxy);
        ASSERT_TRUE(client.send(c.head));
        std::this_thread::sleep_for(300ms);  // the head goes on before the rest arrives
        ASSERT_TRUE(client.send(c.rest));
        if (c.end_sending) ASSERT_TRUE(client.shutdown_send());
        auto response = client.read_response(15s);
        ASSERT_TRUE(response) << "no answer\n" << agent.agent->log();
        EXPECT_EQ(status_of(*response), 400) << *response;
        EXPECT_TRUE(client.wait_closed(10s));
        // The server saw the head and a body cut off by the closed connection.
        ASSERT_TRUE(eventually([&] { return upstream.requests().size() == before + 1; }, 15s, 50ms));
        const auto seen = parse_raw_request(upstream.requests().back());
        EXPECT_FALSE(seen.body.ends_with("0\r\n\r\n")) << seen.body;
        if (seen.header("content-length") == "100") EXPECT_LT(seen.body.size(), 100u);
        EXPECT_TRUE(seen.header("content-length").empty() || seen.header("content-length") == "100")
            << "announced as a complete body of " << seen.header("content-length");
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace velder::e2e
