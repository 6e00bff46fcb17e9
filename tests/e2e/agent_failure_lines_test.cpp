// The built agent's log under failures that come at the rate of requests: a
// server port that refuses every request and tunnel, malformed HTTP/1.1 requests
// (HTTP/2 connections that break the protocol beside them) and refused Host
// values, each sent by several clients at once.
// Each kind of failure line is written a few times a second at most, and the
// counts the lines carry add up to every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "raw_client.hpp"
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

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 400;
constexpr std::string_view kTail = " times since the last such line)";

// The occurrences one written line stands for: 1, or the count it ends with.
std::uint64_t occurrences(const std::string& message) {
    if (!message.ends_with(kTail)) return 1;
    const auto open = message.rfind(" (");
    return std::stoull(message.substr(open + 2, message.size() - kTail.size() - open - 2));
}

// The lines of one kind in the log: how many, and how many failures they stand for.
struct Tally {
    std::size_t lines = 0;
    std::uint64_t told = 0;
    std::vector<std::string> messages;
};

// Lines whose message (what follows " - ") starts with `prefix`, at `level`.
Tally tally(const std::string& log, const std::string& level, const std::string& prefix) {
    Tally t;
    std::size_t at = 0;
    while (at < log.size()) {
        auto end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.find(" " + level + " ") > dash) continue;
        const std::string message = line.substr(dash + 3);
        if (!message.starts_with(prefix)) continue;
        ++t.lines;
        t.told += occurrences(message);
        t.messages.push_back(message);
    }
    return t;
}

// `clients` workloads at once, each sending `per_client` requests (made by
// `request(client, i)`) over kept-alive connections, opening another when
// the agent closes one; gives how many got `status`.
template <class Make>
int send_concurrently(std::uint16_t proxy, int clients, int per_client, int status, Make request) {
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::optional<RawClient> conn;
            for (int i = 0; i < per_client; ++i) {
                if (!conn || !conn->connected()) conn.emplace(proxy);
                std::optional<std::string> response;
                if (conn->send(request(c, i))) response = conn->read_response(30s);
                if (response && status_of(*response) == status) ++got;
                if (!response || response->find("onnection: close") != std::string::npos) conn.reset();
            }
        });
    }
    for (auto& t : threads) t.join();
    return got;
}

// `clients` workloads at once, each opening `per_client` connections that
// send `bytes` and wait for the agent to close them.
void send_and_wait_closed(std::uint16_t proxy, int clients, int per_client, const std::string& bytes) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            for (int i = 0; i < per_client; ++i) {
                RawClient conn(proxy);
                if (conn.send(bytes)) (void)conn.wait_closed(30s);
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(FailureLines, FailuresAtTheRateOfRequestsWriteAFewLinesASecondWhoseCountsAddUp) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    // Bound and never listening: every connection to it is refused.
    support::ReservedPort closed;
    const std::string server = "127.0.0.1:" + std::to_string(closed.port());
    const auto service = support::held_port();
    const auto proxy = support::held_port();
    // Unregistered (its control plane refuses at once), forwarding without delay.
    LoggedAgent agent({VELDER_AGENT_PATH, "--mostrin-url", "http://127.0.0.1:9", "--service-port",
                       std::to_string(service), "--http-server-port", std::to_string(proxy), "--registration-buffer",
                       "0"});
    ASSERT_TRUE(eventually([&] { return RawClient(proxy).connected(); }, 30s, 100ms)) << agent.log();

    const auto started = Clock::now();
    const int refused = send_concurrently(proxy, kClients, kRequestsPerClient, 504, [&](int, int) {
        return "GET http://" + server + "/ HTTP/1.1\r\nHost: " + server + "\r\n\r\n";
    });
    EXPECT_EQ(refused, kClients * kRequestsPerClient);
    // Each Host value its own: the detail of a request is not part of the line's kind.
    const int bad_hosts = send_concurrently(proxy, kClients, 100, 400, [&](int c, int i) {
        return "GET http://" + server + "/ HTTP/1.1\r\nHost: bad_" + std::to_string(c) + "_" + std::to_string(i) +
               ":99999\r\n\r\n";
    });
    EXPECT_EQ(bad_hosts, kClients * 100);
    // Malformed HTTP/1.1 heads (400, the connection closed), and HTTP/2
    // connections that break the protocol (DATA on stream 0: GOAWAY), which
    // write no line of their own.
    constexpr int kMalformed = 100;
    send_and_wait_closed(proxy, kClients, kMalformed, "GET http://" + server + "/ HTTP/1.1\r\nBad Field: x\r\n\r\n");
    const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    const std::string data_on_stream_0("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10);
    send_and_wait_closed(proxy, kClients, kMalformed, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + data_on_stream_0);

    // Tunnels to the closed port: without a directive (the agent is not
    // registered) each is passed through, and fails to connect.
    constexpr int kTunnels = 50;
    send_and_wait_closed(proxy, kClients, kTunnels, "CONNECT " + server + " HTTP/1.1\r\nHost: " + server + "\r\n\r\n");
    constexpr std::uint64_t kAllTunnels = kClients * kTunnels;

    struct Expected {
        std::string level, prefix;
        std::uint64_t failures;
    };
    const std::vector<Expected> kinds = {
        {"ERROR", "Error occurred while attempting to connect to the server workload error trying to connect: ",
         static_cast<std::uint64_t>(refused)},
        {"ERROR", "Invalid Host HTTP Header ", static_cast<std::uint64_t>(bad_hosts)},
        {"WARN", "HTTP/1.1 serve connection failed: ", static_cast<std::uint64_t>(kClients) * kMalformed},
        {"WARN", "HTTP message requested connection upgrade, but the directive (if present) does not require TLS",
         kAllTunnels},
        {"ERROR", "Could not connect to the server workload: ", kAllTunnels},
        {"WARN", "Terminating connection.", kAllTunnels},
    };
    // The counts held back are written within a second or so of the last failure.
    std::string log;
    const bool added_up = eventually(
        [&] {
            log = agent.log();
            return std::all_of(kinds.begin(), kinds.end(),
                               [&](const Expected& k) { return tally(log, k.level, k.prefix).told >= k.failures; });
        },
        30s, 200ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (const auto& k : kinds) {
        const Tally t = tally(log, k.level, k.prefix);
        std::cout << "[ figures  ] " << k.failures << " failures \"" << k.prefix << "...\": " << t.lines << " lines in "
                  << seconds << " s\n";
        EXPECT_EQ(t.told, k.failures) << k.prefix;
        // At most one line a second per kind of failure, besides the first
        // of each (a few kinds at most here: the closed port, the reasons a
        // Host or a head fails).
        EXPECT_LE(t.lines, static_cast<std::size_t>(4 * (std::ceil(seconds) + 1))) << k.prefix;
    }
    ASSERT_TRUE(added_up) << "the counts did not add up within 30 s";
    // The line written keeps the detail of its own request.
    for (const auto& m : tally(log, "ERROR", "Invalid Host HTTP Header ").messages) {
        EXPECT_TRUE(m.starts_with("Invalid Host HTTP Header \"bad_")) << m;
    }
}

}  // namespace
}  // namespace velder::e2e
