#include "controlplane/registration_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "controlplane/command_channel.hpp"
#include "controlplane/tenancy.hpp"
#include "controlplane/token.hpp"

#include "runtime/runtime.hpp"

using namespace velder::controlplane;

// Nothing is filled in a fresh process: the checker (which takes the shared
// lock) reports unregistered, and the lock is free again afterwards.
TEST(RegistrationState, FreshProcessIsNotRegistered) {
    velder::runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto checker = new_registration_checker();
    EXPECT_FALSE(velder::runtime::block_on(rt, checker->velder_is_registered()));
    EXPECT_FALSE(velder::runtime::block_on(rt, checker->velder_is_registered()));

    EXPECT_FALSE(registered_flag());
    set_registered_flag();
    EXPECT_TRUE(registered_flag());
}

// Once all three slots are filled, every proxied request's check answers
// without the shared lock: it does so even while the lock is held.
TEST(RegistrationState, AFilledStateIsSeenWithoutTakingTheLock) {
    velder::runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto checker = new_registration_checker();
    // The checker only tests the slots for presence: stand-ins that are never used.
    static int stand_in = 0;
    {
        auto state = velder::runtime::block_on(rt, control_plane_state().lock());
        state->tenancy = std::make_shared<const Tenancy>();
        state->token = std::make_shared<const StoredToken>();
    }
    EXPECT_FALSE(velder::runtime::block_on(rt, checker->velder_is_registered()));
    EXPECT_FALSE(control_plane_state().all_filled());
    {
        auto state = velder::runtime::block_on(rt, control_plane_state().lock());
        state->command_channel =
            std::shared_ptr<BearerTokenService>(std::shared_ptr<void>(), reinterpret_cast<BearerTokenService*>(&stand_in));
    }
    EXPECT_TRUE(control_plane_state().all_filled());

    auto held = velder::runtime::block_on(rt, control_plane_state().lock());
    auto answer = std::async(std::launch::async, [&] { return velder::runtime::block_on(rt, checker->velder_is_registered()); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
}
