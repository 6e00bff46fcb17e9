// The event reporting task over the real command layer, against the fake
// control plane's ReportEvents on loopback.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "controlplane/access_event.hpp"
#include "controlplane/command_test_support.hpp"
#include "proxy/events/event_test_support.hpp"
#include "proxy/events/event_reporting.hpp"

namespace velder::proxy::test {
namespace {

using controlplane::test::CommandLayerTest;
using controlplane::test::has_line;
using fakecp::GrpcReply;
using fakecp::Rpc;

class EventReportingControlPlaneTest : public CommandLayerTest {};

TEST_F(EventReportingControlPlaneTest, FlushedEventsReachReportEventsAndAFailedBatchIsKept) {
    logging::CapturedLines log;
    auto client = std::make_shared<controlplane::CommandLayerClient>(layer());
    ReportingHarness h(client, [] { return false; }, &rt);
    h.queue_events(3);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    auto calls = fake().commander().calls(Rpc::ReportEvents);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.at(0).request_as<korvel::EventRequests>().events(),
              R"({"count":3,"events":[{"n":0},{"n":1},{"n":2}]})");
    EXPECT_EQ(calls.at(0).bearer_token(), "tok-1");

    fake().commander().script(Rpc::ReportEvents, GrpcReply::status(::grpc::StatusCode::UNAVAILABLE, "down"));
    h.queue_events(1, 3);
    h.request_flush(FlushRequester::FromFlushEndpoint);
    ASSERT_TRUE(ReportingHarness::completed(*h.endpoint_done)) << "a failed flush is answered too";
    EXPECT_EQ(fake().commander().calls(Rpc::ReportEvents).size(), 2u);
    EXPECT_TRUE(has_line(log, "ERROR", kEventSendingLogTarget, "Event dispatch error: Unable to log event: ", true));
    EXPECT_TRUE(
        log.has_message(R"(Unable to send all events. Events that could not be sent: {"n":3})"));
    EXPECT_EQ(h.queued(), std::vector<std::string>{ReportingHarness::event(3)});
}

// The agent's own texts are sent as they stand; any other is still read: one
// that does not parse is left out of the body, not counted, and logged, and
// one that parses but is written otherwise goes in as its value's text.
TEST_F(EventReportingControlPlaneTest, TextsNotWrittenByTheAgentAreCheckedAndABadOneIsDroppedAndLogged) {
    logging::CapturedLines log;
    auto client = std::make_shared<controlplane::CommandLayerClient>(layer());
    ReportingHarness h(client, [] { return false; }, &rt);
    controlplane::AccessEvent event;
    event.timestamp = "2026-12-17T08:00:00.000Z";
    event.event_type = "http.request";
    event.reason = "caf\xc3\xa9 \"quoted\"";
    const std::string own = controlplane::access_event_text(event);
    h.queue->queue_event_now(own, EventTextForm::canonical);
    h.queue->queue_event_now("not json", EventTextForm::unchecked);
    h.queue->queue_event_now(R"({ "b" : 1, "a" : 2 })", EventTextForm::unchecked);
    h.queue->queue_event_now(own, EventTextForm::canonical);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    auto calls = fake().commander().calls(Rpc::ReportEvents);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.at(0).request_as<korvel::EventRequests>().events(),
              "{\"count\":3,\"events\":[" + own + R"(,{"a":2,"b":1},)" + own + "]}");
    EXPECT_TRUE(log.has_message(R"(Could not deserialize some events: [Error("invalid literal", line: 1, column: 2)])"));
    EXPECT_TRUE(log.has_message("4 events sent successfully."));
}

}  // namespace
}  // namespace velder::proxy::test
