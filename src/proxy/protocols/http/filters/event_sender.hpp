#pragma once
// Queues the access event the builder left in the context.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/events/event_queuing.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class EventSender final : public HttpFilter {
public:
    explicit EventSender(std::shared_ptr<EventQueuing> event_queue) : event_queue_(std::move(event_queue)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
    // Done at once unless there is an event and the queue may make it wait.
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    std::shared_ptr<EventQueuing> event_queue_;
};

}  // namespace velder::proxy
