#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/runtime.hpp"
#include "base/user_agent.hpp"

namespace velder::base {
namespace {

TEST(SharedUserAgent, InitialValueThenTheSetProductTokenForEveryReader) {
    // One worker: spawned tasks start in spawn order.
    runtime::Runtime rt({.worker_threads = 1});
    EXPECT_EQ(SharedUserAgent{}.value, "Korvel/1.25.3544");
    shared_user_agent().value = std::string(kInitialUserAgent);  // as if before start-up, even on a repeat
    EXPECT_EQ(runtime::block_on(rt, get_shared_user_agent()), "Korvel/1.25.3544");

    // While the lock is held nobody reads or replaces; waiters go in order.
    auto held = shared_user_agent().mutex.try_lock();
    ASSERT_TRUE(held);
    auto reader = rt.spawn(get_shared_user_agent());
    auto writer = rt.spawn(set_shared_user_agent("KorvelVelder"));
    held.reset();
    auto written = runtime::block_on(rt, writer.join());
    ASSERT_TRUE(written);
    auto read = runtime::block_on(rt, reader.join());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "Korvel/1.25.3544");  // it queued before the writer
    EXPECT_EQ(runtime::block_on(rt, get_shared_user_agent()), "KorvelVelder/1.25.3544");
}

TEST(SharedUserAgent, InvalidTokenFailsWithTheFixedTextAndKeepsTheValue) {
    EXPECT_EQ(user_agent_value("KorvelVelder"), "KorvelVelder/1.25.3544");
    for (const std::string& bad : {std::string("Bad\nToken"), std::string("nul\0x", 5), std::string("del\x7f")}) {
        auto v = user_agent_value(bad);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), "Failure to interpret as an HTTP header value.");
    }
    EXPECT_TRUE(is_valid_header_value("tab\tand high \x80\xff bytes ~"));

    runtime::Runtime rt({.worker_threads = 1});
    const auto before = runtime::block_on(rt, get_shared_user_agent());
    try {
        runtime::block_on(rt, set_shared_user_agent("Bad\r\nInjected: 1"));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failure to interpret as an HTTP header value.");
    }
    EXPECT_EQ(runtime::block_on(rt, get_shared_user_agent()), before);
}

}  // namespace
}  // namespace velder::base
