#include "controlplane/connection_status.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace asio = boost::asio;
using namespace velder::controlplane;
using namespace std::chrono_literals;
using velder::runtime::Runtime;

// The status walks through a connection's life: only Connected counts as
// connected, and the watch's own receiver keeps every send deliverable.
TEST(ConnectionStatus, ConnectedOnlyWhileTheValueIsTwo) {
    EXPECT_FALSE(is_control_plane_connected()) << "a fresh process starts disconnected";
    EXPECT_EQ(connection_status_channel().sender.borrow(), CloudConnectionStatus::Disconnected);
    EXPECT_GE(connection_status_channel().sender.receiver_count(), 1u);

    struct Step {
        void (*set)();
        CloudConnectionStatus value;
        bool connected;
    };
    const Step steps[] = {
        {set_status_connecting, CloudConnectionStatus::Connecting, false},
        {set_status_connected, CloudConnectionStatus::Connected, true},
        {set_status_disconnected, CloudConnectionStatus::Disconnected, false},
        {set_status_connecting, CloudConnectionStatus::Connecting, false},
        {set_status_connected, CloudConnectionStatus::Connected, true},
    };
    for (const Step& s : steps) {
        s.set();
        EXPECT_EQ(connection_status_channel().receiver.borrow(), s.value);
        EXPECT_EQ(is_control_plane_connected(), s.connected) << static_cast<int>(s.value);
    }
}

// A subscriber starts out having seen the current value, and a waiting
// subscriber is woken by a send of the same value.
TEST(ConnectionStatus, EverySendWakesSubscribersEvenWithoutChange) {
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    set_status_connected();
    auto rx = subscribe_connection_status();
    EXPECT_FALSE(rx.has_changed());

    auto waiter = rt.spawn([](auto r) -> asio::awaitable<CloudConnectionStatus> {
        EXPECT_TRUE(co_await r.changed());
        co_return r.borrow();
    }(rx));
    velder::runtime::block_on(rt, velder::runtime::sleep_for(20ms));
    EXPECT_FALSE(waiter.is_finished()) << "nothing was sent yet";

    set_status_connected();
    auto woken = velder::runtime::block_on(rt, waiter.join());
    ASSERT_TRUE(woken.has_value()) << woken.error().to_string();
    EXPECT_EQ(*woken, CloudConnectionStatus::Connected);
}
