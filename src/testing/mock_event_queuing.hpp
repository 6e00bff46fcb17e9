#pragma once
// The double of the event queue seam, and the two locked forms in which it
// can be shared between tasks.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/events/event_queuing.hpp"
#include "runtime/mutex.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockEventQueuing final : public proxy::EventQueuing {
    VELDER_MOCK(MockEventQueuing)
    VELDER_MOCK_ASYNC(queue_events, (std::vector<std::string>), void)
    VELDER_MOCK_ASYNC(queue_event, (std::string), void)
};

// A double behind an asynchronous lock, itself an EventQueuing: each call
// takes the lock (waiting while another caller holds it), runs the double's
// operation inside it and releases the lock once that has completed, so
// whole calls run one after another. Set expectations through `mock()`
// before the first call.
class LockedMockEventQueuing final : public proxy::EventQueuing {
public:
    MockEventQueuing& mock() noexcept { return mock_; }
    runtime::AsyncMutex& mutex() noexcept { return mutex_; }

    // `this` must outlive the awaitable; SharedMockEventQueuing keeps it so.
    boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override {
        auto guard = co_await mutex_.lock();
        co_await mock_.queue_events(std::move(events));
    }

    boost::asio::awaitable<void> queue_event(std::string event) override {
        auto guard = co_await mutex_.lock();
        co_await mock_.queue_event(std::move(event));
    }

private:
    runtime::AsyncMutex mutex_;
    MockEventQueuing mock_;
};

// A shared handle to a LockedMockEventQueuing. Each call's awaitable holds
// the handle itself, so the lock and its double outlive every call, whoever
// drops this handle first.
class SharedMockEventQueuing final : public proxy::EventQueuing {
public:
    explicit SharedMockEventQueuing(std::shared_ptr<LockedMockEventQueuing> locked) : locked_(std::move(locked)) {}

    boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override {
        return queue_events_on(locked_, std::move(events));
    }

    boost::asio::awaitable<void> queue_event(std::string event) override {
        return queue_event_on(locked_, std::move(event));
    }

    const std::shared_ptr<LockedMockEventQueuing>& locked() const noexcept { return locked_; }

private:
    static boost::asio::awaitable<void> queue_events_on(std::shared_ptr<LockedMockEventQueuing> locked,
                                                        std::vector<std::string> events) {
        co_await locked->queue_events(std::move(events));
    }

    static boost::asio::awaitable<void> queue_event_on(std::shared_ptr<LockedMockEventQueuing> locked,
                                                       std::string event) {
        co_await locked->queue_event(std::move(event));
    }

    std::shared_ptr<LockedMockEventQueuing> locked_;
};

}  // namespace velder::testing
