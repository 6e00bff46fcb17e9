#include "proxy/protocols/http/filters/event_sender.hpp"

#include <string>

#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::shared::filters::event_sender";

}  // namespace

// The event stays in the context; the next reset clears it. The queue takes
// a copy of its text.
boost::asio::awaitable<void> EventSender::filter(HttpFilterContext& context, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kLogTarget, "EventSender filter start.");
    if (context.event) {
        VELDER_LOG_DEBUG(kLogTarget, "Event to log: {}", *context.event);
        co_await event_queue_->queue_event(*context.event);
    }
    VELDER_LOG_DEBUG(kLogTarget, "EventSender filter end.");
}

HttpFilter::Now EventSender::filter_now(HttpFilterContext& context, WorkloadMessage&) {
    if (context.event && !event_queue_->queues_at_once()) return Now::must_wait;
    VELDER_LOG_DEBUG(kLogTarget, "EventSender filter start.");
    if (context.event) {
        VELDER_LOG_DEBUG(kLogTarget, "Event to log: {}", *context.event);
        event_queue_->queue_event_now(*context.event, EventTextForm::canonical);
    }
    VELDER_LOG_DEBUG(kLogTarget, "EventSender filter end.");
    return Now::done;
}

}  // namespace velder::proxy
