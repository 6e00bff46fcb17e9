// The command-queue task against the fake: connect, stream, reconnect after
// the watchdog and after a quick failure, and survive a command host that is
// down for a while. The request text wraps the assessment.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

// First: the fake names grpc++ as `grpc`, which our own velder::grpc would hide.
#include "support/fake_control_plane/fake_control_plane.hpp"

#include "controlplane/command_queue.hpp"
#include "controlplane/command_test_support.hpp"
#include "controlplane/connection_status.hpp"
#include "logging/capture.hpp"
#include "runtime/task.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::controlplane::test {
namespace {

using namespace std::chrono_literals;
using fakecp::GrpcReply;
using fakecp::Rpc;

TEST(CommandRequestText, WrapsTheAssessmentAsAJsonString) {
    EXPECT_EQ(command_request_text(R"({"a":"x\"y","b":null})"),
              R"({"agent_assessment":"{\"a\":\"x\\\"y\",\"b\":null}"})");
    EXPECT_EQ(command_request_text(""), R"({"agent_assessment":""})");
}

using CommandQueueTest = CommandLayerTest;

TEST_F(CommandQueueTest, StreamsReconnectsAfterTheWatchdogAndAfterAQuickFailure) {
    auto cp = std::make_shared<CommandLayerClient>([] {
        CommandLayerSettings s;  // the process-wide channel slot, as in production
        s.prompt_second = 100ms;
        return s;
    }());
    CommandQueueSettings settings;
    settings.channel_options = [this] { return channel_options(); };
    settings.prompt_timeout_secs = 2;  // 200 ms
    settings.restart_window = 10s;
    settings.agent_assessment = [] { return std::string(R"({"velderVersion":"1"})"); };
    settings.max_runs = 2;

    logging::CapturedLines log;
    auto statuses = subscribe_connection_status();
    auto task = rt.spawn(run_command_queue_task(fake().ec_url(), cp, fixed_provider(), settings));

    // First stream: a prompt, then silence until the watchdog.
    auto first = fake().commander().next_stream(5s);
    ASSERT_TRUE(first);
    const std::string wrapped = R"({"agent_assessment":"{\"velderVersion\":\"1\"}"})";
    EXPECT_EQ(first->call().request_as<korvel::CommandRequest>().agent_assessment(), wrapped);
    EXPECT_EQ(first->call().bearer_token(), "tok-1");
    ASSERT_TRUE(first->push([] {
        korvel::CommandResponse c;
        c.set_command(korvel::GET_CONFIGURATION);
        return c;
    }()));
    ASSERT_TRUE(fake().commander().wait_for_calls(Rpc::GetConfiguration, 1, 5s));
    EXPECT_EQ(fake().commander().calls(Rpc::GetConfiguration)[0].request_as<korvel::ConfigurationRequest>().agent_assessment(),
              wrapped);

    // Second stream (after a reconnect): ended by the server at once.
    auto second = fake().commander().next_stream(5s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->over());
    second->finish(::grpc::StatusCode::UNAVAILABLE, "restarting");
    auto done = runtime::block_on(rt, task.join());
    ASSERT_TRUE(done);

    int attempts = 0, connected = 0, exits = 0;
    for (const auto& m : log.messages()) {
        attempts += m == "Attempt connecting to Korvel Cloud.";
        connected += m == "Connected to Korvel Cloud.";
        exits += m.starts_with("Command queue exited: ");
    }
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(connected, 2);
    EXPECT_EQ(exits, 2);
    EXPECT_TRUE(log.has_message(
        "Command queue exited: No GetCommands prompt received from server. Assuming channel is broken."));
    EXPECT_TRUE(log.has_message(
        "Command queue exited: Korvel: Internal error occurred. gRPC status code: Unavailable, message: \"restarting\"."));
    EXPECT_TRUE(has_line(log, "INFO", "korvel_velder", "Starting command queue..."));
    // The watchdog's 0 came between two connected states.
    EXPECT_EQ(statuses.borrow(), CloudConnectionStatus::Connected);
}

TEST_F(CommandQueueTest, RetriesTheConnectionEverySecondUntilTheHostIsBack) {
    fake().commander().stop();
    auto cp = std::make_shared<CommandLayerClient>();
    CommandQueueSettings settings;
    settings.channel_options = [this] { return channel_options(); };
    settings.connect_retry_delay = 50ms;
    settings.max_runs = 1;

    logging::CapturedLines log;
    auto task = rt.spawn(run_command_queue_task(fake().ec_url(), cp, fixed_provider(), settings));
    for (int i = 0; i < 200 && log.messages().size() < 6; ++i) std::this_thread::sleep_for(10ms);
    std::size_t failures = 0;
    for (const auto& m : log.messages()) failures += m.starts_with("Failed to connect to " + fake().ec_url() + ": ");
    EXPECT_GE(failures, 2u);
    EXPECT_FALSE(is_control_plane_connected());

    fake().commander().start();
    auto stream = fake().commander().next_stream(10s);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(is_control_plane_connected());
    stream->finish(::grpc::StatusCode::OK);
    ASSERT_TRUE(runtime::block_on(rt, task.join()));
}

TEST_F(CommandQueueTest, EachRunReconnectsAndSendsTheWrappedAssessmentWithThe65sLimit) {
    auto cp = std::make_shared<velder::testing::MockControlPlaneClient>();
    cp->expect_get_commands()
        .with(velder::testing::eq(std::string(R"({"agent_assessment":"{\"k\":1}"})")), velder::testing::eq(std::uint64_t{65}))
        .times(3)
        .returns(CommandsError::grpc_response_error("quick"));
    CommandQueueSettings settings;
    settings.channel_options = [this] { return channel_options(); };
    settings.agent_assessment = [] { return std::string(R"({"k":1})"); };
    settings.max_runs = 3;
    logging::CapturedLines log;
    run(run_command_queue_task(fake().ec_url(), cp, fixed_provider(), settings));
    std::size_t connects = 0;
    for (const auto& m : log.messages()) connects += m == "Connected to Korvel Cloud.";
    EXPECT_EQ(connects, 3u);
    cp->checkpoint();
}

// Streams that fail within 10 s of their start wait 1, 2, 4 ... ms, at most
// 10 s; one that ran 10 s or more restarts at once and resets the wait.
TEST_F(CommandQueueTest, QuickFailuresBackOffAndALongRunResetsTheWait) {
    // How long each stream runs, on a clock the test steps.
    std::vector<std::chrono::seconds> runs(15, 0s);
    runs.push_back(10s);
    runs.push_back(9s);
    runs.push_back(0s);
    std::mutex m;
    runtime::Clock::time_point clock{};
    std::size_t run_index = 0;
    auto cp = std::make_shared<velder::testing::MockControlPlaneClient>();
    cp->expect_get_commands().times(runs.size()).will([&](std::string, std::uint64_t) {
        std::lock_guard lock(m);
        clock += runs[run_index++];
        return CommandsError::grpc_response_error("quick");
    });
    std::vector<std::chrono::nanoseconds> sleeps;
    CommandQueueSettings settings;
    settings.channel_options = [this] { return channel_options(); };
    settings.agent_assessment = [] { return std::string("{}"); };
    settings.max_runs = runs.size();
    settings.now = [&] {
        std::lock_guard lock(m);
        return clock;
    };
    settings.sleep = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
        sleeps.push_back(d);
        co_return;
    };
    logging::CapturedLines log;
    run(run_command_queue_task(fake().ec_url(), cp, fixed_provider(), settings));

    std::vector<std::chrono::nanoseconds> expected;
    for (int i = 0; i < 14; ++i) expected.push_back(std::chrono::milliseconds(1 << i));  // 1 ms ... 8.192 s
    expected.push_back(10s);
    // The 10 s run waits for nothing; the 9 s run after it waits 1 ms again, then 2 ms.
    expected.push_back(1ms);
    expected.push_back(2ms);
    EXPECT_EQ(sleeps, expected);
    std::size_t exits = 0;
    const std::string exit_line = "Command queue exited: " + CommandsError::grpc_response_error("quick").display();
    for (const auto& line : log.messages()) exits += line == exit_line;
    EXPECT_EQ(exits, runs.size());
    cp->checkpoint();
}

TEST_F(CommandQueueTest, AnUnreadableTrustFileIsAFailedAttempt) {
    CommandChannelOptions o = channel_options();
    o.root_store_filepath = "/nonexistent/velder-ca.pem";
    auto r = run(connect_control_plane_channel(fake().ec_url(), fixed_provider(), o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Error reading key at /nonexistent/velder-ca.pem");
}

TEST_F(CommandQueueTest, TheStarterSpawnsTheTaskAndReturnsAtOnce) {
    // Against a host nobody serves: the task keeps retrying in the background.
    auto cp = std::make_shared<CommandLayerClient>();
    CommandQueueTaskStarter starter;
    auto body = [](CommandQueueTaskStarter& s, std::shared_ptr<CommandLayerClient> c) -> asio::awaitable<void> {
        std::string url = "https://127.0.0.1:1";
        co_await s.start_command_queue(url, std::move(c), fixed_provider());
        url.assign("changed");  // the task has its own copy
    };
    logging::CapturedLines log;
    run(body(starter, cp));
    for (int i = 0; i < 200 && !log.has_message("Attempt connecting to Korvel Cloud."); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.has_message("Attempt connecting to Korvel Cloud."));
}

}  // namespace
}  // namespace velder::controlplane::test
