// The agent's event reporting task as start-up wires it: a service Stop
// flushes the queued events through the shutdown hand-shake before the
// agent ends, even when the control plane cannot be reached.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/reserved_port.hpp"

#include "app/agent.hpp"
#include "app_test_support.hpp"
#include "logging/capture.hpp"
#include "proxy/events/event_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace velder::app::test {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> idle_token_refresh(controlplane::TokenFetcher) { co_await runtime::never<void>(); }
asio::awaitable<void> idle_registration(controlplane::RegistrationTaskContext) { co_await runtime::never<void>(); }

TEST(AgentEventReporting, ServiceStopFlushesQueuedEventsBeforeTheAgentEnds) {
    logging::CapturedLines log;
    FakeScm scm;
    runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    runtime::block_on(rt, proxy::event_queue()->queue_event(R"({"version":"1.0.0"})"));

    auto args = types::velder_args_for_test();
    args.service_port = 0;
    args.metrics_enabled = false;
    args.http_server_port = process_proxy_port();
    auto options = std::make_shared<const types::VelderExternalArgs>(std::move(args));
    AgentSeams seams;
    seams.scm = &scm;
    seams.token_refresh = idle_token_refresh;
    seams.registration = idle_registration;

    AgentResult result;
    std::thread body([&] { result = runtime::block_on(rt, run_started_agent(options, std::move(seams))); });
    // No command channel: the first attempt fails and the batch goes back.
    ASSERT_TRUE(eventually([&] { return log.contains("Event dispatch error: Unable to log event: "); }));
    ASSERT_TRUE(eventually([&] { return scm.handler().has_value(); }));
    EXPECT_EQ((*scm.handler())(platform::kServiceControlStop, 0, nullptr), platform::kNoError);
    body.join();

    ASSERT_TRUE(result.has_value()) << result.error().text;
    const auto messages = log.messages();
    const auto unsent =
        index_of(messages, R"(Unable to send all events. Events that could not be sent: {"version":"1.0.0"})");
    ASSERT_NE(unsent, std::string::npos);
    EXPECT_LT(index_of(messages, "Flushing events."), unsent);
    EXPECT_LT(unsent, index_of(messages, "Terminating now."));

    // The event stays queued; the queue outlives this test in the process.
    auto locked = runtime::block_on(rt, proxy::event_queue()->lock());
    EXPECT_EQ(locked.texts().size(), 1u);
    locked.texts().clear();
}

}  // namespace
}  // namespace velder::app::test
