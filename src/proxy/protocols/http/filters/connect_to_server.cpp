#include "proxy/protocols/http/filters/connect_to_server.hpp"

#include "logging/log.hpp"

namespace velder::proxy {
namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::connect_to_server";
}  // namespace

// Only a message without a request (a filter answered it) is done at once.
HttpFilter::Now ConnectToServer::filter_now(HttpFilterContext&, WorkloadMessage& message) {
    if (message.request) return Now::must_wait;
    VELDER_LOG_DEBUG(kTarget, "ConnectToServer filter start.");
    return Now::done;
}

// Without its debug lines the filter is the send itself: the caller awaits
// the sender's awaitable, and no frame of the filter's own is made for it.
boost::asio::awaitable<void> ConnectToServer::filter(HttpFilterContext& context, WorkloadMessage& message) {
    if (message.request && !logging::enabled(logging::Level::debug)) return sender_->send_out_request(context, message);
    return logged_filter(context, message);
}

boost::asio::awaitable<void> ConnectToServer::logged_filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "ConnectToServer filter start.");
    if (!message.request) co_return;
    co_await sender_->send_out_request(context, message);
    VELDER_LOG_DEBUG(kTarget, "ConnectToServer filter end.");
}

}  // namespace velder::proxy
