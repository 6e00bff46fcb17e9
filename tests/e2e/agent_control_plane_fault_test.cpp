// The built agent while its control plane misbehaves: gone mid-stream,
// slow, answering garbage (down to HTTP/2 that no gRPC server would send),
// its token running out. The agent keeps serving
// workloads, keeps the access events it cannot send (up to its maximum) and
// sends them once the control plane is back, and waits without spinning.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent_against_fake.hpp"
#include "korvel/zarv_commander.pb.h"
#include "raw_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/hostile_h2_server.hpp"
#include "support/reserved_port.hpp"

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakecp::FakeControlPlane;
using fakecp::GrpcReply;
using fakecp::Rpc;
using support::eventually;

// CPU seconds the process uses over `window` (the test waits it out). A
// spinning task would take the whole window or more; the sanitizer build
// reconnecting every few seconds takes about a fifth of it.
double cpu_over(pid_t pid, std::chrono::milliseconds window) {
    const auto before = cpu_seconds(pid);
    std::this_thread::sleep_for(window);  // the quantity measured is the idle wait itself
    const auto after = cpu_seconds(pid);
    return before && after ? *after - *before : -1.0;
}

// Access events that reached ReportEvents so far.
std::size_t events_reported(FakeControlPlane& fake) {
    std::size_t n = 0;
    for (const auto& call : fake.commander().calls(Rpc::ReportEvents)) {
        const auto text = call.request_as<korvel::EventRequests>().events();
        try {
            n += boost::json::parse(text).as_object().at("events").as_array().size();
        } catch (const std::exception&) {
            ADD_FAILURE() << "unreadable batch: " << text;
        }
    }
    return n;
}

TEST(AgentControlPlaneFaults, KeepsServingAndKeepsEventsWhileTheControlPlaneIsGoneThenSendsThem) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    FakeControlPlane fake;
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    Upstream upstream;
    const auto proxy = support::held_port();
    constexpr std::size_t kMaxEvents = 5;
    AgentAgainstFake agent(fake, {"--http-server-port", std::to_string(proxy), "--max-events",
                                  std::to_string(kMaxEvents), "--registration-buffer", "0"});
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log() << agent.stderr_text();

    // Served while the control plane is there; its events are sent.
    ASSERT_EQ(proxied_status(proxy, upstream), 200) << agent.log();
    ASSERT_TRUE(eventually([&] { return events_reported(fake) >= 1; }, 60s, 200ms)) << agent.log();

    // The command service goes away mid-stream.
    fake.commander().stop();
    ASSERT_TRUE(agent.wait_for_health("Disconnected", 30s)) << agent.log();
    const std::size_t reported_before = events_reported(fake);
    fake.commander().clear_calls();

    // Workloads are still served; their events pile up to the maximum.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(proxied_status(proxy, upstream), 200) << i << agent.log();
    EXPECT_EQ(upstream.server.requests().size(), 7u);
    ASSERT_TRUE(agent.wait_for_log("Reached event queue memory boundary of 5", 1, 30s)) << agent.log();

    // Waiting for the control plane does not spin.
    const double cpu = cpu_over(agent.pid(), 5s);
    std::cout << "[ figures  ] control plane down: " << cpu << " s CPU over 5 s\n";
    EXPECT_GE(cpu, 0.0);
    EXPECT_LT(cpu, 2.5) << agent.log();
    EXPECT_TRUE(agent.running());

    // Back: the kept events go out, the most the queue holds and no more.
    const auto back = Clock::now();
    fake.commander().start();
    ASSERT_TRUE(agent.wait_for_health("Healthy", 90s)) << agent.log();
    const double healthy_after = seconds_since(back);
    ASSERT_TRUE(eventually([&] { return events_reported(fake) >= kMaxEvents; }, 90s, 200ms))
        << events_reported(fake) << "\n" << agent.log();
    const double sent_after = seconds_since(back);
    std::cout << "[ figures  ] control plane back: healthy after " << healthy_after << " s, kept events sent after "
              << sent_after << " s (" << reported_before << " sent before)\n";
    // The queue refuses an event once it holds more than its maximum. The
    // bound is looked at before each append, and a failed batch goes back
    // whole: a batch the reporter tried while the workloads' events came in
    // may be queued again on top of a queue at its maximum (a full queue and
    // a whole batch, out of the 13 events of the outage).
    EXPECT_LE(events_reported(fake), 2 * kMaxEvents + 1);
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

// The next command stream the agent opens that is still open.
std::shared_ptr<fakecp::CommandStream> next_open_stream(FakeControlPlane& fake) {
    auto stream = fake.commander().next_stream(90s);
    while (stream && stream->over()) stream = fake.commander().next_stream(90s);
    return stream;
}

// Garbage, silence and a token that runs out: the agent never crashes nor
// spins, and ends up with a working command stream and a fresh token.
TEST(AgentControlPlaneFaults, GarbageSlowAnswersAndAnExpiringTokenNeitherCrashNorSpin) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    FakeControlPlane fake;
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    // The first token answers are garbage of several kinds; the token that
    // finally comes is good for 10 s (5 s before the agent renews it).
    fake.https().script("POST", fakecp::kTokenPath,
                        fakecp::HttpReply::with_status(200, "<html>not a token</html>").header("content-type", "text/html"));
    fake.https().script("POST", fakecp::kTokenPath, fakecp::HttpReply::json(R"({"token":{"accessToken":"x)"));
    fake.https().script("POST", fakecp::kTokenPath,
                        fakecp::HttpReply::json("{\"token\":\"" + std::string(8 * 1024 * 1024, 'a') + "\"}"));
    auto settings = fake.token_settings();
    settings.exp_in = 10s;
    settings.expires_in = 10;
    fake.set_token_settings(settings);
    // The command stream's first answers: slow, then a trailers-only failure.
    fake.commander().script(Rpc::GetCommands, GrpcReply::open_stream().after(5s));
    fake.commander().script(Rpc::GetCommands, GrpcReply::status(::grpc::StatusCode::UNAVAILABLE, "down"));

    Upstream upstream;
    const auto proxy = support::held_port();
    AgentAgainstFake agent(fake, {"--http-server-port", std::to_string(proxy), "--registration-buffer", "0"});
    ASSERT_TRUE(agent.wait_for_health("Healthy", 120s)) << agent.log() << agent.stderr_text();
    EXPECT_GE(fake.https().requests("POST", fakecp::kTokenPath).size(), 4u);

    // Garbage on an open stream: an undecodable message, then one over the
    // size limit. Each time the stream is given up and opened again.
    for (const std::string& garbage :
         {std::string("\x0a\xff\xff\xff\xff\x0f", 6), fakecp::text_message_of_size(4 * 1024 * 1024 + 1)}) {
        auto stream = next_open_stream(fake);
        ASSERT_NE(stream, nullptr) << agent.log();
        stream->push_raw(garbage);
        EXPECT_TRUE(stream->wait_until_over(30s)) << agent.log();
    }
    auto stream = next_open_stream(fake);
    ASSERT_NE(stream, nullptr) << agent.log();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(proxied_status(proxy, upstream), 200) << agent.log();

    // The stream outlives its token: the next prompt's call carries a new one.
    const auto old_token = stream->call().bearer_token();
    ASSERT_TRUE(old_token.has_value());
    std::size_t prompts = 0;
    ASSERT_TRUE(eventually(
        [&] {
            if (!stream->push(command(korvel::GET_CONFIGURATION))) return false;
            ++prompts;
            if (!fake.commander().wait_for_calls(Rpc::GetConfiguration, prompts, 10s)) return false;
            return fake.commander().calls(Rpc::GetConfiguration).back().bearer_token() != old_token;
        },
        60s, 1s))
        << agent.log();

    const double cpu = cpu_over(agent.pid(), 5s);
    std::cout << "[ figures  ] after garbage and a token renewal: " << cpu << " s CPU over 5 s\n";
    EXPECT_GE(cpu, 0.0);
    EXPECT_LT(cpu, 2.5) << agent.log();
    EXPECT_EQ(agent.health(), "Healthy");
    EXPECT_EQ(proxied_status(proxy, upstream), 200) << agent.log();
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

// A directive for every target that sets the Authorization header; the
// agent caches it for an hour.
constexpr const char* kInjectingDirective =
    R"({"version":"1.0.0","id":"d-cached","issuedAt":"t0","expirationTime":"t1",)"
    R"("clientWorkload":{"id":"cw","name":"client"},"targetWorkload":{"action":"forward","filters":)"
    R"({"inject":{"http":{"headers":[{"action":"replace","Authorization":"Bearer from-cache"}]}}}}})";

// The Authorization header of the last request `upstream` received.
std::optional<std::string> last_authorization(const Upstream& upstream) {
    const auto requests = upstream.server.requests();
    return requests.empty() ? std::nullopt : requests.back().header("authorization");
}

// The command service answers every call in a way no gRPC server would: the
// wrong content type, a message cut short, a frame cut off. Each time the
// agent says why its command stream ended and opens it again (on a new
// connection, the old one let go) at the pace of its backoff, serves
// workloads from its directive cache (and without a directive where it has
// none), and is back on the real service once that returns.
TEST(AgentControlPlaneFaults, AHostileCommandServiceIsOutwaitedWhileTheDirectiveCacheServes) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    FakeControlPlane fake;
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    fake.commander().set_responder(Rpc::GetPolicy, [](const fakecp::GrpcCall&) {
        return FakeControlPlane::policy_reply(kInjectingDirective, 3600);
    });
    Upstream cached, uncached;
    const auto proxy = support::held_port();
    AgentAgainstFake agent(fake, {"--http-server-port", std::to_string(proxy), "--registration-buffer", "0"});
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.log() << agent.stderr_text();
    ASSERT_NE(next_open_stream(fake), nullptr) << agent.log();
    ASSERT_EQ(proxied_status(proxy, cached), 200) << agent.log();
    ASSERT_EQ(last_authorization(cached), std::optional<std::string>("Bearer from-cache"));
    const std::size_t policies = fake.commander().calls(Rpc::GetPolicy).size();
    const std::string get_commands = "/korvel.ZarvCommander/GetCommands";
    std::size_t configurations = 0;

    struct Case {
        fakecp::H2Fault fault;
        std::string error;  // in the line that ends each command stream
    };
    const Case cases[] = {
        {fakecp::H2Fault::WrongContentType,
         R"(content-type is \"text/html; charset=utf-8\", not application/grpc)"},
        {fakecp::H2Fault::TruncatedGrpcMessage, "the response ended inside a message frame"},
        {fakecp::H2Fault::TruncatedH2Frame, "the server closed the connection"},
    };
    // Kept-alive connections to the two servers are pooled per worker thread:
    // requests served on other workers keep more of them. They are left out.
    const auto own_descriptors = [&] {
        return open_descriptors(agent.pid()) - connections_to_port(agent.pid(), cached.port()) -
               connections_to_port(agent.pid(), uncached.port());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fakecp::fault_name(c.fault));
        const std::size_t descriptors = own_descriptors();
        const std::string ended = "Command queue exited: ";
        const std::size_t lines = count_of(agent.log(), c.error);
        fake.commander().stop();
        fakecp::HostileH2Server hostile(fake.server_identity(), fake.commander().address(), fake.commander().port(),
                                        c.fault);
        hostile.start();

        // The stream fails, with a line that says why, and is opened again.
        ASSERT_TRUE(hostile.wait_for_calls(get_commands, 2, 90s)) << agent.log();
        EXPECT_TRUE(agent.wait_for_log(c.error, lines + 1, 30s)) << agent.log();
        EXPECT_NE(agent.log().find(ended), std::string::npos);

        // Workloads are served meanwhile.
        EXPECT_EQ(proxied_status(proxy, cached), 200) << agent.log();
        EXPECT_EQ(last_authorization(cached), std::optional<std::string>("Bearer from-cache"));
        EXPECT_EQ(proxied_status(proxy, uncached), 200) << agent.log();
        EXPECT_FALSE(last_authorization(uncached).has_value());

        // Waiting does not spin, and given-up connections are let go.
        const double cpu = cpu_over(agent.pid(), 5s);
        std::map<std::string, int> calls;
        for (const auto& path : hostile.paths()) ++calls[path.substr(path.rfind('/') + 1)];
        std::string answered;
        for (const auto& [method, n] : calls) answered += " " + method + " x" + std::to_string(n);
        const std::size_t held = own_descriptors();
        std::cout << "[ figures  ] " << fakecp::fault_name(c.fault) << ": " << hostile.connections()
                  << " connections, calls answered so:" << answered << "; " << cpu
                  << " s CPU over 5 s; agent descriptors " << descriptors << " before, " << held << " after\n";
        EXPECT_GE(cpu, 0.0);
        EXPECT_LT(cpu, 2.5) << agent.log();
        EXPECT_LE(held, descriptors + 3);
        EXPECT_TRUE(agent.running());

        // The real service is back: a new stream, whose prompts are answered.
        const auto back = Clock::now();
        hostile.stop();
        fake.commander().start();
        auto stream = next_open_stream(fake);
        ASSERT_NE(stream, nullptr) << agent.log();
        ASSERT_TRUE(stream->push(command(korvel::GET_CONFIGURATION)));
        ASSERT_TRUE(fake.commander().wait_for_calls(Rpc::GetConfiguration, ++configurations, 30s)) << agent.log();
        std::cout << "[ figures  ] " << fakecp::fault_name(c.fault) << ": back on the real service after "
                  << seconds_since(back) << " s\n";
        // Only the uncached target asked for a directive.
        const auto paths = hostile.paths();
        EXPECT_LE(std::count(paths.begin(), paths.end(), "/korvel.ZarvCommander/GetPolicy"), 1) << paths.size();
    }
    EXPECT_EQ(fake.commander().calls(Rpc::GetPolicy).size(), policies);
    EXPECT_EQ(agent.health(), "Healthy");
    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
}

}  // namespace
}  // namespace velder::e2e
