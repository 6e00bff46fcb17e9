// The event reporting task over the real command layer, against the fake
// control plane's ReportEvents on loopback.
#include <memory>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velder::proxy::test
