// The two start-up doubles: their texts, and the lock-wrapped shared form of
// the shutdown strategy double.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "testing/abort_text.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_command_queue_starting.hpp"
#include "testing/mock_shutdown_handler_strategy.hpp"

namespace velder::app::test {
namespace {

namespace asio = boost::asio;
using testing::abort_text;
using testing::MockCommandQueueStarting;
using testing::MockShutdownHandlerStrategy;
using testing::SharedMockShutdownHandlerStrategy;


TEST(StartupDoubles, CallAndExpectationTexts) {
    MockShutdownHandlerStrategy strategy;
    EXPECT_EQ(abort_text([&] { testing::block_on(strategy.shutdown_received()); }),
              "MockShutdownHandlerStrategy::shutdown_received(): No matching expectation found");
    strategy.expect_on_exit().times(1);
    EXPECT_EQ(abort_text([&] { strategy.checkpoint(); }),
              "MockShutdownHandlerStrategy::on_exit: Expectation(<anything>) called 0 time(s) which is fewer "
              "than expected 1");
    EXPECT_EQ(debug_form(strategy), "MockShutdownHandlerStrategy");

    MockCommandQueueStarting starter;
    auto pending = starter.start_command_queue("https://acme.ec.korvel.example", nullptr, nullptr);
    EXPECT_EQ(abort_text([&] { testing::block_on(std::move(pending)); }),
              "MockCommandQueueStarting::start_command_queue(\"https://acme.ec.korvel.example\", ?, ?): "
              "No matching expectation found");
    starter.expect_start_command_queue().times(1).returns();
    testing::block_on(starter.start_command_queue("https://acme.ec.korvel.example", nullptr, nullptr));
    starter.checkpoint();
}

// While one caller holds the lock, a call through the shared double waits
// for it; the double is reached only once the lock is free.
TEST(StartupDoubles, SharedStrategySerialisesCallsThroughItsLock) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto locked = std::make_shared<SharedMockShutdownHandlerStrategy::Locked>();
    locked->mock.expect_on_exit().times(1).returns(AgentResult{});
    SharedMockShutdownHandlerStrategy shared(locked);

    auto holder = runtime::block_on(rt, locked->mutex.lock());
    auto call = rt.spawn(shared.on_exit());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(call.is_finished());
    holder.unlock();
    auto result = runtime::block_on(rt, call.join());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    locked->mock.checkpoint();
}

}  // namespace
}  // namespace velder::app::test
