#pragma once
// Builds the access event of the current message.
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "controlplane/access_event.hpp"
#include "http/message.hpp"
#include "proxy/events/event_queuing.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

// Never waits: the event is written to text at once.
class EventBuilder final : public ImmediateHttpFilter {
public:
    EventBuilder() = default;
    // With the queue the event will go to: while it is full, the event is
    // counted as refused there and not built.
    explicit EventBuilder(std::shared_ptr<EventQueuing> event_queue) : event_queue_(std::move(event_queue)) {}
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    bool refused() const noexcept { return event_queue_ && event_queue_->refuse_if_full(); }

    std::shared_ptr<EventQueuing> event_queue_;
};

// The request's event: what ContextSetter recorded, timestamped when the
// request was taken up.
controlplane::AccessEvent build_request_event(const HttpFilterContext& context);
// The response's event, timestamped now, set-cookie values redacted.
controlplane::AccessEvent build_response_event(const HttpFilterContext& context, const http::Response& response);

// The texts of the same events (access_event_text of the records above, with
// a fresh event id), written straight from the context and the message: the
// builder's form, which copies nothing into a record first.
std::string request_event_text(const HttpFilterContext& context);
std::string response_event_text(const HttpFilterContext& context, const http::Response& response);

// {"application": {protocol: {"headers", "httpMethod", "httpVersion", "uri"}}}
json::Value request_application_details(std::string_view protocol, std::string method, std::string version,
                                        std::string uri, const std::vector<ContextHeader>& headers);
// {"application": {protocol: {"headers", "httpResponseCode", "httpVersion"}}}
json::Value response_application_details(std::string_view protocol, std::string version,
                                         const std::vector<ContextHeader>& headers, std::uint16_t status);

// The lower-case name and the value, or "invalid ASCII" for a value with a
// byte other than a tab or 0x20-0x7E.
ContextHeader header_pair_as_text(const http::Header& header);

}  // namespace velder::proxy
