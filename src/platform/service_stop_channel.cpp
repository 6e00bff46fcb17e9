#include "platform/service_stop_channel.hpp"

#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velder::platform {

namespace asio = boost::asio;

namespace detail {

struct StopChannelState {
    std::mutex mutex;
    bool message = false;
    bool sender_open = true;
    bool receiver_open = true;
    // Set while a receive() waits: wakes it on its own executor. The waiting
    // coroutine clears it when it ends or is destroyed with its runtime, so
    // it is never called for a runtime that is gone.
    std::function<void()> wake;
};

}  // namespace detail

namespace {

using Poll = ServiceStopReceiver::Poll;

Poll take_locked(detail::StopChannelState& s) {
    if (s.message) {
        s.message = false;
        return Poll::message;
    }
    return s.sender_open ? Poll::empty : Poll::closed;
}

struct ClearWake {
    std::shared_ptr<detail::StopChannelState> state;
    ~ClearWake() {
        std::lock_guard lock(state->mutex);
        state->wake = nullptr;
    }
};

}  // namespace

ServiceStopSender::ServiceStopSender(std::shared_ptr<detail::StopChannelState> state)
    : state_(std::move(state)) {}

ServiceStopSender::~ServiceStopSender() { close(); }

ServiceStopSender& ServiceStopSender::operator=(ServiceStopSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

// The state is let go only after its lock: the last reference frees the
// mutex with it.
void ServiceStopSender::close() noexcept {
    const auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->sender_open = false;
    if (state->wake) state->wake();
}

tl::expected<void, ServiceError> ServiceStopSender::send() {
    if (!state_) return tl::unexpected(ServiceError{std::string(kStopSendFailure)});
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open || state_->message)
        return tl::unexpected(ServiceError{std::string(kStopSendFailure)});
    state_->message = true;
    if (state_->wake) state_->wake();
    return {};
}

ServiceStopReceiver::ServiceStopReceiver(std::shared_ptr<detail::StopChannelState> state)
    : state_(std::move(state)) {}

ServiceStopReceiver::~ServiceStopReceiver() { close(); }

ServiceStopReceiver& ServiceStopReceiver::operator=(ServiceStopReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

void ServiceStopReceiver::close() noexcept {
    const auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->receiver_open = false;
    state->message = false;
}

ServiceStopReceiver::Poll ServiceStopReceiver::try_receive() {
    if (!state_) return Poll::closed;
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
}

namespace {

using Timer = asio::steady_timer;

// Starts the timer wait and only then publishes `wake`, so a send that comes
// in between cannot be lost. Runs once the awaiting coroutine is suspended.
struct StartWait {
    std::shared_ptr<detail::StopChannelState> state;
    std::shared_ptr<Timer> timer;
    asio::any_io_executor executor;

    template <typename Handler>
    void operator()(Handler&& handler) const {
        timer->async_wait(std::forward<Handler>(handler));
        std::lock_guard lock(state->mutex);
        if (state->message || !state->sender_open) {
            timer->cancel();
            return;
        }
        std::weak_ptr<Timer> weak = timer;
        state->wake = [ex = executor, weak] {
            asio::post(ex, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        };
    }
};

// Kept out of the coroutine body: g++ 12 mishandles capturing temporaries
// inside a co_await expression.
auto wait_for_wake(StartWait start) {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
}

}  // namespace

asio::awaitable<bool> ServiceStopReceiver::receive() {
    auto state = state_;
    if (!state) co_return false;
    {
        std::lock_guard lock(state->mutex);
        if (const Poll p = take_locked(*state); p != Poll::empty) co_return p == Poll::message;
    }
    const auto executor = co_await asio::this_coro::executor;
    // The sender lives on another thread; it wakes this coroutine by posting
    // a cancel of this timer to the coroutine's own executor.
    auto timer = std::make_shared<Timer>(executor, Timer::time_point::max());
    const ClearWake clear{state};
    const StartWait start{state, timer, executor};
    co_await wait_for_wake(start);
    {
        std::lock_guard lock(state->mutex);
        if (const Poll p = take_locked(*state); p != Poll::empty) co_return p == Poll::message;
    }
    // Not woken by the sender: the wait itself was cancelled.
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::pair<ServiceStopSender, ServiceStopReceiver> make_service_stop_channel() {
    auto state = std::make_shared<detail::StopChannelState>();
    return {ServiceStopSender(state), ServiceStopReceiver(state)};
}

}  // namespace velder::platform
