// Start-up of the agent body with doubles for the service manager and the
// shutdown strategy: the order of its effects and how it ends.
// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "app/agent.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "testing/mock_shutdown_handler_strategy.hpp"
#include "types/user_agent.hpp"

namespace velder::app::test {
namespace {

namespace asio = boost::asio;
using platform::ServiceState;

types::VelderArgsHandle test_options(std::uint16_t service_port = 0) {
    auto args = types::velder_args_for_test();
    args.service_port = service_port;  // 0: any free port
    return std::make_shared<const types::VelderExternalArgs>(std::move(args));
}

AgentSeams seams_with(FakeScm& scm) {
    AgentSeams seams;
    seams.scm = &scm;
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
    AgentSeams seams = seams_with(scm);
    seams.shutdown_strategy = [mock](platform::ServiceControlRegistration, platform::ServiceControlManager&) {
        return share_shutdown_strategy(mock);
    };

    runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    AgentResult result = runtime::block_on(rt, run_started_agent(test_options(), std::move(seams)));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(runtime::block_on(rt, types::get_shared_user_agent()), "KorvelVelder/1.25.3544");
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
    EXPECT_FALSE(log.contains("ERROR"));
    mock->checkpoint();
}

// The production strategy: a Stop from the control handler, once the agent
// runs, flushes, reports StopPending then Stopped, and ends with success.
TEST(AgentStartup, ServiceStopEndsTheAgentWithSuccess) {
    logging::CapturedLines log;
    FakeScm scm;
    runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    AgentResult result;
    std::thread body([&] { result = runtime::block_on(rt, run_started_agent(test_options(), seams_with(scm))); });
    ASSERT_TRUE(eventually([&] { return log.has_message("Starting the expired cached policies purge thread"); }));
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
    AgentResult result = runtime::block_on(rt, run_started_agent(test_options(), seams_with(scm)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "the service control manager refused");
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
