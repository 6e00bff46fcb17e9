#include "controlplane/registration_state.hpp"

#include <gtest/gtest.h>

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
