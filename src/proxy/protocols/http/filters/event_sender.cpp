#include "proxy/protocols/http/filters/event_sender.hpp"

#include <string>

#include "controlplane/access_event.hpp"
#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::shared::filters::event_sender";

}  // namespace

// The event stays in the context; the next reset clears it.
boost::asio::awaitable<void> EventSender::filter(HttpFilterContext& context, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kLogTarget, "EventSender filter start.");
    if (context.event) {
        // Serialized whatever the log level: the queue holds texts.
        std::string text = controlplane::access_event_text(*context.event);
        VELDER_LOG_DEBUG(kLogTarget, "Event to log: {}", text);
        co_await event_queue_->queue_event(std::move(text));
    }
    VELDER_LOG_DEBUG(kLogTarget, "EventSender filter end.");
}

}  // namespace velder::proxy
