// The built agent stopped while workloads keep sending through it (wrk over
// HTTP/1.1, h2load over HTTP/2, nginx as their server, the fake control
// plane up): it ends within seconds with status 0, and the control plane has
// an event for every request the load tools saw answered, and none for a
// request they did not. A stop whose flush goes on for long against a slow
// control plane keeps asking the service manager for more time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "agent_against_fake.hpp"
#include "httpclient/peers.hpp"
#include "raw_client.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/reserved_port.hpp"

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the responses (all, and those with status 200) over all of wrk's
// threads and sends every request in absolute form, as to a proxy.
const char* const kWrkScript = R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; all = 0 end
function response(status, headers, body)
  all = all + 1
  if status == 200 then ok = ok + 1 end
end
function done(summary, latency, requests)
  local total, any = 0, 0
  for _, t in ipairs(threads) do total = total + t:get("ok"); any = any + t:get("all") end
  io.write("answered-200 " .. total .. "\nanswered " .. any .. "\n")
end
)";

// Forward, without credentials; cached for an hour, so that the load is
// paced by the agent, not by a policy call per request.
constexpr const char* kForwardDirective =
    R"({"version":"1.0.0","id":"d-stop","issuedAt":"t0","expirationTime":"t1",)"
    R"("clientWorkload":{"id":"cw","name":"client"},"targetWorkload":{"action":"forward"}})";

void cache_directives(fakecp::FakeControlPlane& fake) {
    fake.commander().set_responder(fakecp::Rpc::GetPolicy, [](const fakecp::GrpcCall&) {
        return fakecp::FakeControlPlane::policy_reply(kForwardDirective, 3600);
    });
}

// The access events the fake holds for requests to `port` of the server,
// by direction.
struct PortEvents {
    std::size_t requests = 0;   // "http.request"
    std::size_t responses = 0;  // "http.response"
};

// A response event names the server's port; a request event, made before
// the server is reached, has its target in its details. An event the agent
// sent again (after a failed call) counts once.
PortEvents events_for_port(fakecp::FakeControlPlane& fake, std::uint16_t port) {
    PortEvents n;
    const std::string target = "127.0.0.1:" + std::to_string(port);
    std::set<std::string> seen;
    for (const auto& e : reported_events(fake)) {
        const auto* meta = e.if_contains("meta");
        const auto* type = meta && meta->is_object() ? meta->as_object().if_contains("eventType") : nullptr;
        const auto* id = meta && meta->is_object() ? meta->as_object().if_contains("eventId") : nullptr;
        if (!type || !type->is_string() || !id || !id->is_string()) continue;
        if (!seen.insert(std::string(id->as_string())).second) continue;
        if (type->as_string() == "http.request") {
            const auto* details = e.if_contains("application");
            n.requests += details && boost::json::serialize(*details).find(target) != std::string::npos;
            continue;
        }
        const auto* network = e.if_contains("network");
        const auto* server =
            network && network->is_object() ? network->as_object().if_contains("serverWorkloadPort") : nullptr;
        n.responses += type->as_string() == "http.response" && server && server->is_int64() &&
                       server->as_int64() == port;
    }
    return n;
}

// A datagram socket in systemd's place (NOTIFY_SOCKET): every message the
// agent sends to its service manager, in order.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
        if (bound_) reader_ = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    const std::filesystem::path& path() const { return path_; }
    std::vector<std::string> messages() const {
        std::lock_guard lock(m_);
        return messages_;
    }

private:
    void read() {
        char buf[4096];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) continue;
            std::lock_guard lock(m_);
            messages_.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }

    std::filesystem::path path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> done_{false};
    mutable std::mutex m_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

std::optional<std::size_t> number_after(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(m[1].str()));
}

TEST(AgentStop, EndsWithinSecondsUnderLoadAndDeliversTheEventOfEveryAnsweredRequest) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    fakecp::FakeControlPlane fake;
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;

    TempDir dir;
    const auto h1_port = support::held_port();
    const auto h2_port = support::held_port();
    httpclient::test::Nginx nginx(dir.path(),
                                  "server { listen 127.0.0.1:" + std::to_string(h1_port) +
                                      "; keepalive_requests 1000000; location / { return 200 ok; } }\n"
                                      "server { listen 127.0.0.1:" +
                                      std::to_string(h2_port) +
                                      "; keepalive_requests 1000000; location / { return 200 ok; } }",
                                  {h1_port, h2_port});
    cache_directives(fake);
    AgentAgainstFake agent(fake);
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log() << agent.stderr_text();
    const std::string proxy = "127.0.0.1:" + std::to_string(agent.proxy_port());

    const auto script = dir.path() / "count.lua";
    std::ofstream(script) << "wrk.path = \"http://127.0.0.1:" << h1_port << "/h1\"\n"
                          << "wrk.headers[\"Host\"] = \"127.0.0.1:" << h1_port << "\"\n"
                          << kWrkScript;
    const auto env = clean_environment({});
    // Longer than the agent may take to stop: the load goes on throughout.
    const auto wrk_out = dir.path() / "wrk";
    const auto h2load_out = dir.path() / "h2load";
    std::filesystem::create_directories(wrk_out);
    std::filesystem::create_directories(h2load_out);
    Child wrk({"wrk", "-t", "2", "-c", "8", "-d", "60s", "-s", script.string(), "http://" + proxy + "/"}, env, wrk_out);
    // Ends once its connections are gone and cannot be made again.
    Child h2load({"h2load", "-c", "4", "-m", "8", "-n", "100000000", "--connect-to=" + proxy,
                  "http://127.0.0.1:" + std::to_string(h2_port) + "/h2"},
                 env, h2load_out);

    std::this_thread::sleep_for(3s);  // the load itself, not a wait for something to happen
    ASSERT_TRUE(agent.running()) << agent.log();

    const auto stopped_at = Clock::now();
    const auto status = agent.stop();  // SIGTERM, then at most 30 s
    const double took = std::chrono::duration<double>(Clock::now() - stopped_at).count();
    EXPECT_EQ(status, std::optional<int>(0)) << "not ended 30 s after SIGTERM\n" << agent.stderr_text();
    // Still sending when the agent ended.
    EXPECT_FALSE(wrk.wait(0ms).has_value());

    // The tools' counts: wrk prints them when interrupted; h2load ends once
    // its connections are gone and cannot be made again.
    wrk.signal(SIGINT);
    ASSERT_TRUE(wrk.wait(30s).has_value());
    const auto h2load_status = h2load.wait(90s);
    const std::string wrk_text = wrk.stdout_text();
    const std::string h2load_text = h2load.stdout_text();
    const auto h1_answered = number_after(wrk_text, R"(answered-200 (\d+))");
    const auto h1_answered_any = number_after(wrk_text, R"(answered (\d+))");
    const auto h2_answered = number_after(h2load_text, R"(status codes: (\d+) 2xx)");
    std::smatch codes;
    const bool h2_counted = std::regex_search(
        h2load_text, codes, std::regex(R"(status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx)"));
    ASSERT_TRUE(h1_answered && h1_answered_any) << wrk_text << wrk.stderr_text();
    ASSERT_TRUE(h2_answered && h2_counted) << "h2load ended with " << h2load_status.value_or(-1) << "\n"
                                           << h2load_text;
    std::size_t h2_answered_any = 0;
    for (int i = 1; i <= 4; ++i) h2_answered_any += std::stoull(codes[i].str());

    const PortEvents h1_events = events_for_port(fake, h1_port);
    const PortEvents h2_events = events_for_port(fake, h2_port);
    std::cout << "[ figures  ] stopped " << took << " s after SIGTERM; HTTP/1.1: " << *h1_answered << " answered 200 ("
              << *h1_answered_any << " in all), " << h1_events.requests << " request and " << h1_events.responses
              << " response events; HTTP/2: " << *h2_answered << " answered 2xx, " << h2_events.requests
              << " request and " << h2_events.responses << " response events\n";
    // Judged against the answers, however many a busy machine allowed.
    EXPECT_GT(*h1_answered, 0u);
    EXPECT_GT(*h2_answered, 0u);
    // An event for every answered request, and none for a request that was
    // not answered (the stop's cut came as its head did).
    EXPECT_GE(h1_events.requests, *h1_answered) << wrk_text;
    EXPECT_GE(h1_events.responses, *h1_answered) << wrk_text;
    EXPECT_LE(h1_events.requests, *h1_answered_any) << wrk_text;
    EXPECT_LE(h1_events.responses, *h1_answered_any) << wrk_text;
    EXPECT_GE(h2_events.requests, *h2_answered) << h2load_text;
    EXPECT_GE(h2_events.responses, *h2_answered) << h2load_text;
    EXPECT_LE(h2_events.requests, h2_answered_any) << h2load_text;
    EXPECT_LE(h2_events.responses, h2_answered_any) << h2load_text;

    const std::string log = agent.log();
    EXPECT_NE(log.find("Workload traffic stopped."), std::string::npos);
    EXPECT_NE(log.find("Flushing events."), std::string::npos);
    EXPECT_NE(log.find("Terminating now."), std::string::npos);
    EXPECT_EQ(log.find("Unable to send all events"), std::string::npos) << log;
}

// A full flush to a control plane 20 ms a call away outlasts the stop's
// 30 s wait hint at scale (170000 events take 70 s); while batches go out
// the agent keeps telling the service manager so (EXTEND_TIMEOUT_USEC on
// the notify socket), and it ends with 0 once every event is sent.
TEST(AgentStop, AFlushToASlowControlPlaneKeepsExtendingTheStopAndSendsEveryEvent) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    fakecp::FakeControlPlane fake;
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    cache_directives(fake);
    // Refused until the stop, so that every event waits for its flush
    // (a 30 s look at the queue may fall into the load); then 20 ms a call.
    auto accepting = std::make_shared<std::atomic<bool>>(false);
    fake.commander().set_responder(fakecp::Rpc::ReportEvents, [accepting](const fakecp::GrpcCall&) {
        if (!accepting->load()) return fakecp::GrpcReply::status(::grpc::StatusCode::UNAVAILABLE, "not yet");
        return fakecp::GrpcReply::message(korvel::EventResponse()).after(20ms);
    });

    TempDir dir;
    const auto port = support::held_port();
    httpclient::test::Nginx nginx(dir.path(),
                                  "server { listen 127.0.0.1:" + std::to_string(port) +
                                      "; keepalive_requests 1000000; location / { return 200 ok; } }",
                                  {port});
    NotifySocket notify(dir.path() / "notify");
    ASSERT_TRUE(notify.bound()) << std::strerror(errno);
    AgentAgainstFake agent(fake, {}, {{"NOTIFY_SOCKET", notify.path().string()}});
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log() << agent.stderr_text();

    // 8000 requests, two events each: at least 320 calls of 20 ms for the
    // flush, longer than a look at its progress.
    const auto out = dir.path() / "h2load";
    std::filesystem::create_directories(out);
    Child h2load({"h2load", "-c", "4", "-m", "8", "-n", "8000",
                  "--connect-to=127.0.0.1:" + std::to_string(agent.proxy_port()),
                  "http://127.0.0.1:" + std::to_string(port) + "/"},
                 clean_environment({}), out);
    ASSERT_EQ(h2load.wait(300s), std::optional<int>(0)) << h2load.stdout_text();
    const auto answered = number_after(h2load.stdout_text(), R"(status codes: (\d+) 2xx)");
    ASSERT_TRUE(answered) << h2load.stdout_text();
    accepting->store(true);
    const std::size_t calls_before = fake.commander().calls(fakecp::Rpc::ReportEvents).size();

    const auto stopped_at = Clock::now();
    // A busy machine may take much longer than the 6.4 s of waiting alone.
    EXPECT_EQ(agent.stop(180s), std::optional<int>(0)) << agent.stderr_text();
    const double took = std::chrono::duration<double>(Clock::now() - stopped_at).count();
    const std::size_t flush_calls = fake.commander().calls(fakecp::Rpc::ReportEvents).size() - calls_before;
    const PortEvents events = events_for_port(fake, port);

    const auto messages = notify.messages();
    std::size_t extensions = 0;
    for (const auto& m : messages) extensions += m == "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000";
    std::cout << "[ figures  ] " << *answered << " answered; the flush took " << flush_calls << " calls, the stop "
              << took << " s; " << extensions << " stop-pending reports (the first and the extensions)\n";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "READY=1");
    EXPECT_GE(flush_calls, 300u);
    // The stop's own report, then at least one more while batches went out
    // (one per 3 s look that saw events sent).
    EXPECT_GE(extensions, 2u);
    EXPECT_GE(events.requests, *answered);
    EXPECT_GE(events.responses, *answered);
    const std::string log = agent.log();
    EXPECT_EQ(log.find("Unable to send all events"), std::string::npos) << log;
    EXPECT_EQ(log.find("Reached event queue memory boundary"), std::string::npos) << log;
    EXPECT_NE(log.find("Terminating now."), std::string::npos) << log;
}

// A tunnel lives as long as its workload likes: a stop lets it run through
// the drain time, then ends it, and the agent still ends in time. The agent
// is not registered (no control plane): its tunnels pass through and its
// flush gives up at once.
TEST(AgentStop, ATunnelStillOpenIsEndedAtTheDrainsEnd) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    Upstream upstream;
    const auto proxy = support::held_port();
    LoggedAgent agent({VELDER_AGENT_PATH, "--mostrin-url", "http://127.0.0.1:9", "--service-port",
                       std::to_string(support::held_port()), "--metrics-enabled=false", "--http-server-port",
                       std::to_string(proxy), "--registration-buffer", "0"});
    ASSERT_TRUE(agent.wait_for_log("HTTP handler started on address", 30s)) << agent.log();

    RawClient tunnel(proxy);
    ASSERT_TRUE(tunnel.connected());
    ASSERT_TRUE(
        tunnel.send("CONNECT " + upstream.authority() + " HTTP/1.1\r\nHost: " + upstream.authority() + "\r\n\r\n"));
    const auto opened = tunnel.read_until("\r\n\r\n", 30s);
    ASSERT_TRUE(opened && opened->starts_with("HTTP/1.1 200")) << opened.value_or("(closed)") << agent.log();
    // Through the tunnel, to the server itself.
    ASSERT_TRUE(tunnel.send("GET / HTTP/1.1\r\nHost: " + upstream.authority() + "\r\n\r\n"));
    const auto answer = tunnel.read_response(30s);
    ASSERT_TRUE(answer && answer->starts_with("HTTP/1.1 200")) << answer.value_or("(closed)") << agent.log();

    const auto stopped_at = Clock::now();
    const auto status = agent.stop();
    const double took = std::chrono::duration<double>(Clock::now() - stopped_at).count();
    std::cout << "[ figures  ] with a tunnel open: stopped " << took << " s after SIGTERM\n";
    EXPECT_EQ(status, std::optional<int>(0)) << agent.log();
    EXPECT_TRUE(tunnel.wait_closed(1s)) << "the tunnel outlived the agent";
    const std::string log = agent.log();
    EXPECT_NE(log.find("Ending the 1 workload connections and tunnels still open."), std::string::npos) << log;
    // Ended, not failed: its end is reported (the flush, with no control
    // plane, lists what it could not send).
    EXPECT_EQ(log.find("An error occurred when proxying traffic"), std::string::npos) << log;
    const auto unsent = log.find("Unable to send all events. Events that could not be sent: ");
    ASSERT_NE(unsent, std::string::npos) << log;
    EXPECT_NE(log.find("\"tcp.close\"", unsent), std::string::npos) << log.substr(unsent);
    EXPECT_NE(log.find("Terminating now."), std::string::npos) << log;
}

}  // namespace
}  // namespace velder::e2e
