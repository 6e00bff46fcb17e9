#pragma once
// The double of the shutdown handler's strategy, and the shared form in
// which it stands where the handler expects a strategy behind a lock.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/shutdown_handler_strategy.hpp"
#include "runtime/mutex.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockShutdownHandlerStrategy final : public app::ShutdownHandlerStrategy {
    VELDER_MOCK(MockShutdownHandlerStrategy)
    VELDER_MOCK_ASYNC(shutdown_received, (), app::AgentResult)
    VELDER_MOCK_ASYNC(on_exit, (), app::AgentResult)
    VELDER_MOCK_ASYNC(stop_progress, (), app::AgentResult)
};

// A double behind an asynchronous lock, shared: each operation takes the
// lock (waiting while another caller holds it), runs the double's operation
// inside it and completes with the double's result. Set expectations through
// `locked->mock` before sharing.
class SharedMockShutdownHandlerStrategy final : public app::ShutdownHandlerStrategy {
public:
    struct Locked {
        runtime::AsyncMutex mutex;
        MockShutdownHandlerStrategy mock;
    };

    explicit SharedMockShutdownHandlerStrategy(std::shared_ptr<Locked> locked) : locked_(std::move(locked)) {}

    boost::asio::awaitable<app::AgentResult> shutdown_received() override {
        auto locked = locked_;
        auto guard = co_await locked->mutex.lock();
        co_return co_await locked->mock.shutdown_received();
    }

    boost::asio::awaitable<app::AgentResult> on_exit() override {
        auto locked = locked_;
        auto guard = co_await locked->mutex.lock();
        co_return co_await locked->mock.on_exit();
    }

    boost::asio::awaitable<app::AgentResult> stop_progress() override {
        auto locked = locked_;
        auto guard = co_await locked->mutex.lock();
        co_return co_await locked->mock.stop_progress();
    }

    const std::shared_ptr<Locked>& locked() const noexcept { return locked_; }

private:
    std::shared_ptr<Locked> locked_;
};

}  // namespace velder::testing
