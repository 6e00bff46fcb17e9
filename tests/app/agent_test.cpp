// Start-up of the agent body with doubles for the service manager and the
// shutdown strategy: the order of its effects and how it ends.
#include "app/agent.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/reserved_port.hpp"

#include "app_test_support.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "testing/mock_shutdown_handler_strategy.hpp"
#include "base/user_agent.hpp"

namespace velder::app::test {
namespace {

namespace asio = boost::asio;
using platform::ServiceState;

types::VelderArgsHandle test_options(std::uint16_t service_port = 0, const char* mostrin_url = nullptr) {
    auto args = types::velder_args_for_test();
    args.service_port = service_port;  // 0: any free port
    args.metrics_enabled = false;      // 9099 may be taken; the metrics server has its own tests
    args.http_server_port = process_proxy_port();
    if (mostrin_url) args.mostrin_url = *net::Url::parse(mostrin_url);
    return std::make_shared<const types::VelderExternalArgs>(std::move(args));
}

// What the control-plane task bodies were started with. They reach no
// network and never end.
struct ControlPlaneRecord {
    std::mutex m;
    std::optional<std::string> token_endpoint;
    std::vector<std::string> issuer_domains;
    bool registration_started = false;
    std::shared_ptr<CommandQueueStarting> starter;
    bool registered_send_found_receiver = false;

    bool both_started() {
        std::lock_guard lock(m);
        return token_endpoint.has_value() && registration_started;
    }
};

asio::awaitable<void> record_token_refresh(std::shared_ptr<ControlPlaneRecord> record,
                                           controlplane::TokenFetcher fetcher) {
    {
        std::lock_guard lock(record->m);
        record->token_endpoint = fetcher.token_endpoint_url();
        for (const auto& d : fetcher.trusted_issuer_domains()) record->issuer_domains.push_back(d.serialize());
    }
    co_await runtime::never<void>();
}

asio::awaitable<void> record_registration(std::shared_ptr<ControlPlaneRecord> record,
                                          controlplane::RegistrationTaskContext context) {
    {
        std::lock_guard lock(record->m);
        record->registration_started = true;
        record->starter = context.command_queue_starter;
        record->registered_send_found_receiver = context.registration_sender.send(controlplane::Registered{}).has_value();
    }
    co_await runtime::never<void>();
}

AgentSeams seams_with(FakeScm& scm, std::shared_ptr<ControlPlaneRecord> record = std::make_shared<ControlPlaneRecord>()) {
    AgentSeams seams;
    seams.scm = &scm;
    seams.token_refresh = [record](controlplane::TokenFetcher f) { return record_token_refresh(record, std::move(f)); };
    seams.registration = [record](controlplane::RegistrationTaskContext c) {
        return record_registration(record, std::move(c));
    };
    return seams;
}

// A strategy double whose stop request is already there: the agent stops as
// soon as its shutdown handler runs, which is before the final wait starts.
TEST(AgentStartup, RunsItsStepsInOrderAndEndsWithTheShutdownHandler) {
    logging::CapturedLines log;
    FakeScm scm;
    auto mock = std::make_shared<testing::MockShutdownHandlerStrategy>();
    testing::Sequence seq;
    mock->expect_shutdown_received().times(1).in_sequence(seq).returns(AgentResult{});
    mock->expect_on_exit().times(1).in_sequence(seq).returns(AgentResult{});
    auto record = std::make_shared<ControlPlaneRecord>();
    AgentSeams seams = seams_with(scm, record);
    seams.shutdown_strategy = [mock](platform::ServiceControlRegistration, platform::ServiceControlManager&) {
        return share_shutdown_strategy(mock);
    };

    runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    auto opts = test_options();
    AgentResult result = runtime::block_on(rt, run_started_agent(opts, std::move(seams)));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(runtime::block_on(rt, base::get_shared_user_agent()), "KorvelVelder/1.25.3544");
    EXPECT_EQ(scm.registered_name(), "korvel_velder");
    EXPECT_EQ(scm.states(), std::vector<ServiceState>{ServiceState::Running});  // the rest is the double's

    const auto messages = log.messages();
    const std::vector<std::string> in_order = {
        "Korvel Velder v1.25.3544 starting.",
        "Korvel Velder deployment model: None",
        "status Running",
        "Starting shutdown handler.",
        "Received shutdown request.",
        "Flushing events.",
        "Terminating now.",
    };
    std::size_t previous = 0;
    for (const auto& m : in_order) {
        const std::size_t at = index_of(messages, m);
        ASSERT_NE(at, std::string::npos) << m;
        EXPECT_GE(at, previous) << m;
        previous = at;
    }
    const std::size_t args_line = index_of(messages, "Korvel Velder deployment model: None") + 1;
    ASSERT_LT(args_line, messages.size());
    EXPECT_EQ(messages[args_line].rfind("Korvel Velder startup arguments:\n{", 0), 0u);
    EXPECT_LT(args_line, index_of(messages, "status Running"));
    EXPECT_TRUE(log.has_message("Starting the expired cached policies purge thread"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
    EXPECT_FALSE(log.contains("unencrypted")) << "a loopback Mostrin is not reached in clear";
    mock->checkpoint();
    ASSERT_TRUE(eventually([&] { return record->both_started(); }));
    std::lock_guard lock(record->m);
    EXPECT_EQ(record->token_endpoint, "http://localhost:5000/api/token");
    EXPECT_EQ(record->issuer_domains, (std::vector<std::string>{"korvel.cloud", "korvel-eng.cloud"}));
}

// The production strategy: a Stop from the control handler, once the agent
// runs, flushes, reports StopPending then Stopped, and ends with success.
TEST(AgentStartup, ServiceStopEndsTheAgentWithSuccess) {
    logging::CapturedLines log;
    FakeScm scm;
    runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    AgentResult result;
    auto record = std::make_shared<ControlPlaneRecord>();
    AgentSeams seams = seams_with(scm, record);
    auto starter = seams.command_queue_starting;
    EXPECT_NE(dynamic_cast<controlplane::CommandQueueTaskStarter*>(starter.get()), nullptr);
    std::thread body([&] { result = runtime::block_on(rt, run_started_agent(test_options(), std::move(seams))); });
    ASSERT_TRUE(eventually([&] { return log.has_message("Starting the expired cached policies purge thread"); }));
    ASSERT_TRUE(eventually([&] { return record->both_started(); }));
    {
        std::lock_guard lock(record->m);
        EXPECT_EQ(record->starter, starter);
        EXPECT_TRUE(record->registered_send_found_receiver) << "the body keeps a registration receiver while it runs";
    }
    auto handler = scm.handler();
    ASSERT_TRUE(handler.has_value());
    EXPECT_EQ((*handler)(platform::kServiceControlStop, 0, nullptr), platform::kNoError);
    body.join();

    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(scm.states(),
              (std::vector<ServiceState>{ServiceState::Running, ServiceState::StopPending, ServiceState::Stopped}));
    const auto messages = log.messages();
    EXPECT_LT(index_of(messages, "Received a stop command from the Service Control Manager."),
              index_of(messages, "status StopPending"));
    EXPECT_LT(index_of(messages, "status StopPending"), index_of(messages, "Received shutdown request."));
    EXPECT_LT(index_of(messages, "Terminating now."), index_of(messages, "status Stopped"));
}

TEST(AgentStartup, ServiceControlRegistrationFailureEndsTheBody) {
    logging::CapturedLines log;
    FakeScm scm;
    scm.register_error = "the service control manager refused";
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    AgentResult result =
        runtime::block_on(rt, run_started_agent(test_options(0, "http://mostrin.example.test:5000"), seams_with(scm)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "the service control manager refused");
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("unencrypted") != std::string::npos; }),
              1);
    EXPECT_TRUE(log.has_message("Korvel Velder v1.25.3544 starting."));
    EXPECT_FALSE(log.has_message("Starting shutdown handler."));
}

// A taken service port ends the body after Running was reported; the
// shutdown handler does not go on to flush or report Stopped.
TEST(AgentStartup, ServicePortTakenEndsTheBodyWithTheBindError) {
    logging::CapturedLines log;
    FakeScm scm;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();

    AgentResult result = runtime::block_on(rt, run_started_agent(test_options(port), seams_with(scm)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text.rfind("Unable to bind to service port: ", 0), 0u) << result.error().text;
    EXPECT_GT(result.error().text.size(), std::string("Unable to bind to service port: ").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(scm.states(), std::vector<ServiceState>{ServiceState::Running});
    EXPECT_FALSE(log.has_message("Received shutdown request."));
}

TEST(AgentStartup, ControlPlaneUrlInClearOnlyForHttpToAnotherHost) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:5000", false},      {"http://127.0.0.1:9", false},  {"http://127.8.9.10", false},
        {"http://[::1]:5000", false},          {"https://mostrin.example.test", false},
        {"http://mostrin.example.test", true}, {"http://10.0.0.1:5000", true}, {"http://[::2]", true},
        {"http://localhost.example.test", true},
    };
    for (const auto& [text, in_clear] : cases) {
        auto url = net::Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url_in_clear(*url), in_clear) << text;
    }
}

TEST(AgentStartup, LogLevelOptionMapsToTheLoggerFilter) {
    EXPECT_EQ(logging_level(types::LogLevel::Off), logging::Level::off);
    EXPECT_EQ(logging_level(types::LogLevel::Trace), logging::Level::trace);
    EXPECT_EQ(logging_level(types::LogLevel::Debug), logging::Level::debug);
    EXPECT_EQ(logging_level(types::LogLevel::Info), logging::Level::info);
    EXPECT_EQ(logging_level(types::LogLevel::Warn), logging::Level::warn);
    EXPECT_EQ(logging_level(types::LogLevel::Error), logging::Level::error);
}

}  // namespace
}  // namespace velder::app::test

namespace velder::app::test {
namespace {

types::VelderArgsHandle steering_options(std::vector<std::string> hosts) {
    auto args = types::velder_args_for_test();
    args.service_port = 0;
    args.metrics_enabled = false;
    args.steering_hosts = std::move(hosts);
    return std::make_shared<const types::VelderExternalArgs>(std::move(args));
}

tl::expected<std::shared_ptr<HostResolver>, std::string> unreadable_resolver() {
    return tl::unexpected(std::string("Unable to read the DNS resolver configuration: Initialization error"));
}

// Steering that has hosts cannot work without a resolver: start-up ends with
// the cause. Without hosts the resolver is not needed and nothing is said.
TEST(AgentStartup, AResolverThatCannotBeBuiltEndsTheBodyOnlyWhenThereAreSteeringHosts) {
    logging::CapturedLines log;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    {
        FakeScm scm;
        AgentSeams seams = seams_with(scm);
        seams.host_resolver = unreadable_resolver;
        AgentResult result = runtime::block_on(rt, run_started_agent(steering_options({"db.test"}), std::move(seams)));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "Unable to read the DNS resolver configuration: Initialization error");
        EXPECT_FALSE(log.has_message("Received shutdown request."));
    }
    log.clear();
    FakeScm scm;
    AgentSeams seams = seams_with(scm);
    seams.host_resolver = unreadable_resolver;
    AgentResult result;
    std::thread body([&] { result = runtime::block_on(rt, run_started_agent(steering_options({}), std::move(seams))); });
    ASSERT_TRUE(support::eventually([&] { return log.has_message("No hosts for steering") && scm.handler().has_value(); }));
    EXPECT_EQ((*scm.handler())(platform::kServiceControlStop, 0, nullptr), platform::kNoError);
    body.join();
    EXPECT_TRUE(result.has_value());
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("resolver"), std::string::npos) << m;
}

}  // namespace
}  // namespace velder::app::test
