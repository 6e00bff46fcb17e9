#include "platform/service_status.hpp"

#include <gtest/gtest.h>

#include "notify_listener.hpp"
#include "platform/sd_notify.hpp"

namespace velder::platform {
namespace {

TEST(ServiceStatus, TheThreeReports) {
    struct Row {
        ServiceStatus status;
        ServiceState state;
        std::uint32_t checkpoint;
        std::int64_t wait_hint_ms;
        std::optional<std::string> notify;
    };
    const Row rows[] = {
        {running_status(), ServiceState::Running, 0, 0, "READY=1"},
        {stop_pending_status(), ServiceState::StopPending, 1, 30000, "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000"},
        {stopped_status(), ServiceState::Stopped, 2, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(service_state_name(row.state)));
        EXPECT_EQ(row.status.current_state, row.state);
        EXPECT_EQ(row.status.service_type, 0x10u);
        EXPECT_EQ(row.status.controls_accepted, kServiceAcceptStop);  // also when Stopped
        EXPECT_EQ(row.status.win32_exit_code, 0u);
        EXPECT_EQ(row.status.service_specific_exit_code, 0u);
        EXPECT_EQ(row.status.checkpoint, row.checkpoint);
        EXPECT_EQ(row.status.wait_hint.count(), row.wait_hint_ms);
        EXPECT_EQ(notify_message(row.status), row.notify);
    }
}

TEST(SdNotify, SendsOneDatagramToAnAbstractSocket) {
    test::NotifyListener listener;
    ASSERT_TRUE(listener.bound());
    ASSERT_TRUE(send_notify(listener.address(), "READY=1"));
    EXPECT_EQ(listener.receive(), "READY=1");
}

TEST(SdNotify, BadAddressesAreErrors) {
    for (const char* address : {"", "@", "relative/path", "vsock:2:1234",
                                "/no/such/dir/notify"}) {
        SCOPED_TRACE(address);
        const auto sent = send_notify(address, "READY=1");
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().text.find("unable to notify systemd at"), std::string::npos);
    }
    EXPECT_FALSE(send_notify("@" + std::string(200, 'x'), "READY=1"));
}

}  // namespace
}  // namespace velder::platform
