#pragma once
// The service-stop channel: the one bridge from the dispatcher thread, where
// the control handler runs, into the runtime. Capacity 1, messages without
// data, one sender and one receiver.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/service_status.hpp"

namespace velder::platform {

namespace detail {
struct StopChannelState;
}

// The failure of a send whose receiver is gone.
inline constexpr std::string_view kStopSendFailure = "unable to send shutdown message to the Velder handler";

class ServiceStopSender {
public:
    explicit ServiceStopSender(std::shared_ptr<detail::StopChannelState> state);
    ~ServiceStopSender();  // closes the channel: a waiting receive() ends
    ServiceStopSender(ServiceStopSender&&) noexcept = default;
    ServiceStopSender& operator=(ServiceStopSender&&) noexcept;
    ServiceStopSender(const ServiceStopSender&) = delete;
    ServiceStopSender& operator=(const ServiceStopSender&) = delete;

    // Never blocks: fails with kStopSendFailure when the receiver is gone or
    // the one slot is still taken. Callable from any thread.
    tl::expected<void, ServiceError> send();

private:
    void close() noexcept;
    std::shared_ptr<detail::StopChannelState> state_;
};

class ServiceStopReceiver {
public:
    explicit ServiceStopReceiver(std::shared_ptr<detail::StopChannelState> state);
    ~ServiceStopReceiver();  // later sends fail
    ServiceStopReceiver(ServiceStopReceiver&&) noexcept = default;
    ServiceStopReceiver& operator=(ServiceStopReceiver&&) noexcept;
    ServiceStopReceiver(const ServiceStopReceiver&) = delete;
    ServiceStopReceiver& operator=(const ServiceStopReceiver&) = delete;

    // Ends with true when a stop message is taken, with false once the
    // sender is gone and nothing is left. A message sent before the sender
    // went is still taken first. Cancellable through the awaiting
    // coroutine's cancellation slot (then throws operation_aborted).
    boost::asio::awaitable<bool> receive();

    // The same without waiting: a message, closed, or nothing yet.
    enum class Poll { message, closed, empty };
    Poll try_receive();

private:
    void close() noexcept;
    std::shared_ptr<detail::StopChannelState> state_;
};

std::pair<ServiceStopSender, ServiceStopReceiver> make_service_stop_channel();

}  // namespace velder::platform
