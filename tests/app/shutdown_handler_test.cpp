// The shutdown hand-shake: stop request, flush request, completion, final
// report; and each way it can fail.
#include "app/shutdown_handler.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/service_control_state.hpp"
#include "app_test_support.hpp"
#include "logging/capture.hpp"
#include "platform/service_stop_channel.hpp"
#include "proxy/connections/workload_drain.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "testing/mock_shutdown_handler_strategy.hpp"

namespace velder::app::test {
namespace {

namespace asio = boost::asio;
using platform::ServiceState;
using testing::MockShutdownHandlerStrategy;
using types::TerminationStrategy;

const std::vector<std::string> kStopLines = {"Received shutdown request.", "Flushing events.", "Terminating now."};

// The handler's lines, in order, without the service manager's.
std::vector<std::string> handler_lines(const logging::CapturedLines& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.find(" korvel_velder::shutdown_handling ") == std::string::npos) continue;
        out.push_back(line.substr(line.find(" - ") + 3));
    }
    return out;
}

struct Handshake {
    Handshake() : rt({.worker_threads = 4, .blocking_threads = 1}), ch(make_agent_channels()) {}

    // Spawns the handler over `strategy`; the test keeps the termination
    // sender, the flush-request receiver and the completion sender.
    void start(std::shared_ptr<ShutdownHandlerStrategy> strategy, StartPicker pick = random_start,
               WorkloadStop workload = {}) {
        handle =
            start_shutdown_handler(rt.executor(), share_shutdown_strategy(std::move(strategy)),
                                   TerminationStrategy::Immediate, std::move(ch.termination_rx), ch.flush_request_tx,
                                   std::move(ch.shutdown_completion_rx), std::move(pick), std::move(workload));
        // Only the handler's copy of the flush-request sender is left.
        FlushRequestSender drop = std::move(ch.flush_request_tx);
    }

    // Takes the handler's flush request and checks who it says it is.
    void expect_flush_request() {
        auto request = runtime::block_on(rt, ch.flush_request_rx.recv());
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(*request, FlushRequester::FromShutdownHandler);
    }

    void complete_flush() { ASSERT_TRUE(ch.shutdown_completion_tx.try_send(FlushCompleted{})); }

    AgentResult result() {
        auto r = runtime::block_on(rt, handle.join());
        if (!r) return agent_error("handler task failed: " + r.error().to_string());
        return *r;
    }

    logging::CapturedLines log;
    runtime::Runtime rt;
    AgentChannels ch;
    runtime::TaskHandle<AgentResult> handle;
};

// A service Stop: StopPending before anything is flushed, the flush request
// on the shutdown handler's behalf, and Stopped only after the completion.
// The stop is sent before the handler waits: the channel keeps it.
TEST(ShutdownHandler, ServiceStopFlushesThenReportsStopped) {
    Handshake hs;
    FakeScm scm;
    auto [stop_tx, stop_rx] = platform::make_service_stop_channel();
    ASSERT_TRUE(stop_tx.send());
    hs.start(std::make_shared<ServiceControlState>(
        platform::ServiceControlRegistration{std::move(stop_rx), platform::ServiceStatusHandle{7}}, scm));

    hs.expect_flush_request();
    // The handler now waits for the completion, with no time limit.
    EXPECT_EQ(scm.states(), std::vector<ServiceState>{ServiceState::StopPending});
    EXPECT_EQ(handler_lines(hs.log),
              (std::vector<std::string>{"Starting shutdown handler.", kStopLines[0], kStopLines[1]}));

    hs.complete_flush();
    EXPECT_TRUE(hs.result().has_value());
    const auto reports = scm.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], platform::stop_pending_status());
    EXPECT_EQ(reports[0].checkpoint, 1u);
    EXPECT_EQ(reports[0].wait_hint, std::chrono::milliseconds(30000));
    EXPECT_EQ(reports[1], platform::stopped_status());
    EXPECT_EQ(reports[1].checkpoint, 2u);
    EXPECT_EQ(handler_lines(hs.log).back(), "Terminating now.");
}

// The workload's traffic stops before the flush is asked for: what leaves
// at the stop (listeners, idle connections) goes at once, what is still open
// after the drain time (a tunnel) is ended, and the flush comes after both.
TEST(ShutdownHandler, StopsTheWorkloadBeforeTheFlush) {
    Handshake hs;
    FakeScm scm;
    auto [stop_tx, stop_rx] = platform::make_service_stop_channel();
    auto drain = std::make_shared<proxy::WorkloadDrain>();
    std::optional<proxy::WorkloadDrain::Member> idle, tunnel;
    std::vector<proxy::DrainPhase> tunnel_heard;
    idle = drain->join([&](proxy::DrainPhase) { idle.reset(); }).member;
    auto tunnel_joined = drain->join([&](proxy::DrainPhase p) {
        tunnel_heard.push_back(p);
        if (p == proxy::DrainPhase::ended) tunnel.reset();
    });
    tunnel = std::move(tunnel_joined.member);
    hs.start(std::make_shared<ServiceControlState>(
                 platform::ServiceControlRegistration{std::move(stop_rx), platform::ServiceStatusHandle{7}}, scm),
             random_start, WorkloadStop{drain, std::chrono::milliseconds(300), std::chrono::seconds(20)});
    ASSERT_TRUE(stop_tx.send());

    hs.expect_flush_request();
    EXPECT_EQ(drain->phase(), proxy::DrainPhase::ended);
    EXPECT_EQ(drain->members(), 0u);
    EXPECT_EQ(tunnel_heard, (std::vector<proxy::DrainPhase>{proxy::DrainPhase::stopping, proxy::DrainPhase::ended}));
    EXPECT_EQ(
        handler_lines(hs.log),
        (std::vector<std::string>{
            "Starting shutdown handler.", kStopLines[0],
            "Closing the workload listeners; requests under way have 0.3 s to finish, tunnels are ended then.",
            "Ending the 1 workload connections and tunnels still open.", "Workload traffic stopped.", kStopLines[1]}));
    hs.complete_flush();
    EXPECT_TRUE(hs.result().has_value());
    EXPECT_EQ(handler_lines(hs.log).back(), "Terminating now.");
}

// While the flush sends events, each look that finds some sent since the
// last reports StopPending again (the next checkpoint, the same 30 s: to
// systemd "STOPPING=1" with EXTEND_TIMEOUT_USEC); a flush that sends
// nothing gets no more time. A stop through /quit reported no StopPending
// and extends nothing.
TEST(ShutdownHandler, AFlushThatSendsEventsExtendsTheStopAndOneThatStallsDoesNot) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "service stop");
        Handshake hs;
        FakeScm scm;
        auto [stop_tx, stop_rx] = platform::make_service_stop_channel();
        if (quit) {
            ASSERT_TRUE(hs.ch.termination_tx.try_send(TerminationStrategy::Immediate));
        } else {
            ASSERT_TRUE(stop_tx.send());
        }
        auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        WorkloadStop stop;
        stop.flush_progress = [sent] { return sent->load(); };
        stop.progress_look = std::chrono::milliseconds(20);
        hs.start(std::make_shared<ServiceControlState>(
                     platform::ServiceControlRegistration{std::move(stop_rx), platform::ServiceStatusHandle{7}}, scm),
                 random_start, stop);
        hs.expect_flush_request();

        const std::size_t first = quit ? 0 : 1;  // the StopPending of the stop itself
        for (std::size_t step = 1; step <= 3; ++step) {
            *sent += 50;
            if (!quit) ASSERT_TRUE(support::eventually([&] { return scm.reports().size() == first + step; }));
        }
        // Stalled for many looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(scm.reports().size(), quit ? 0u : 4u);

        hs.complete_flush();
        EXPECT_TRUE(hs.result().has_value());
        const auto reports = scm.reports();
        ASSERT_EQ(reports.size(), quit ? 1u : 5u);
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_EQ(reports[i].current_state, ServiceState::StopPending);
            EXPECT_EQ(reports[i].checkpoint, i + 1);
            EXPECT_EQ(platform::notify_message(reports[i]),
                      std::optional<std::string>("STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000"));
        }
        EXPECT_EQ(reports.back(), platform::stopped_status());
    }
}

// A quit message, or every termination sender gone, goes straight to the
// flush: no StopPending, then Stopped.
TEST(ShutdownHandler, TerminationSkipsStopPending) {
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "termination channel closed" : "quit message");
        Handshake hs;
        FakeScm scm;
        auto [stop_tx, stop_rx] = platform::make_service_stop_channel();
        if (closed) {
            TerminationSender gone = std::move(hs.ch.termination_tx);
        } else {
            ASSERT_TRUE(hs.ch.termination_tx.try_send(TerminationStrategy::Immediate));
        }
        hs.start(std::make_shared<ServiceControlState>(
            platform::ServiceControlRegistration{std::move(stop_rx), platform::ServiceStatusHandle{7}}, scm));
        hs.expect_flush_request();
        hs.complete_flush();
        EXPECT_TRUE(hs.result().has_value());
        EXPECT_EQ(scm.states(), std::vector<ServiceState>{ServiceState::Stopped});
        EXPECT_EQ(handler_lines(hs.log).size(), 4u);
    }
}

// The strategy is asked in order: shutdown_received, then on_exit, each once,
// through the lock-wrapped shared double.
TEST(ShutdownHandler, AsksTheStrategyInOrder) {
    Handshake hs;
    auto locked = std::make_shared<testing::SharedMockShutdownHandlerStrategy::Locked>();
    testing::Sequence seq;
    locked->mock.expect_shutdown_received().times(1).in_sequence(seq).returns(AgentResult{});
    locked->mock.expect_on_exit().times(1).in_sequence(seq).returns(AgentResult{});
    hs.start(std::make_shared<testing::SharedMockShutdownHandlerStrategy>(locked));
    hs.expect_flush_request();
    hs.complete_flush();
    EXPECT_TRUE(hs.result().has_value());
    EXPECT_EQ(handler_lines(hs.log),
              (std::vector<std::string>{"Starting shutdown handler.", kStopLines[0], kStopLines[1], kStopLines[2]}));
    locked->mock.checkpoint();
}

enum class Fault { ReceivedFails, CompletionClosed, FlushReceiverGone, OnExitFails };

struct FaultCase {
    const char* name;
    Fault fault;
    std::string error;
    std::vector<std::string> lines;  // after "Starting shutdown handler."
    bool on_exit_called;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ShutdownHandlerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ShutdownHandlerFault, EndsWithItsErrorAndNoFurtherReport) {
    const FaultCase& c = GetParam();
    Handshake hs;
    auto mock = std::make_shared<MockShutdownHandlerStrategy>();
    mock->expect_shutdown_received().times(1).returns(
        c.fault == Fault::ReceivedFails ? AgentResult(agent_error("stop pending report failed")) : AgentResult{});
    mock->expect_on_exit()
        .times(c.on_exit_called ? 1 : 0)
        .returns(c.fault == Fault::OnExitFails ? AgentResult(agent_error("stopped report failed")) : AgentResult{});
    if (c.fault == Fault::CompletionClosed) FlushCompletionSender gone = std::move(hs.ch.shutdown_completion_tx);
    if (c.fault == Fault::FlushReceiverGone) FlushRequestReceiver gone = std::move(hs.ch.flush_request_rx);

    hs.start(mock);
    if (c.fault == Fault::OnExitFails) {
        hs.expect_flush_request();
        hs.complete_flush();
    }
    AgentResult r = hs.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);

    std::vector<std::string> expected{"Starting shutdown handler."};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(handler_lines(hs.log), expected);
    if (c.fault == Fault::ReceivedFails) {
        EXPECT_FALSE(hs.ch.flush_request_rx.try_recv().has_value()) << "no flush may be asked for";
    }
    mock->checkpoint();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ShutdownHandlerFault,
    ::testing::Values(FaultCase{"ShutdownReceivedFails", Fault::ReceivedFails, "stop pending report failed", {}, false},
                      FaultCase{"CompletionChannelClosed", Fault::CompletionClosed,
                                std::string(kFlushCompletionClosed), {kStopLines[0], kStopLines[1]}, false},
                      FaultCase{"EventReportingGone", Fault::FlushReceiverGone, std::string(kFlushRequestClosed),
                                {kStopLines[0], kStopLines[1]}, false},
                      FaultCase{"OnExitFails", Fault::OnExitFails, "stopped report failed", kStopLines, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velder::app::test
