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

boost::asio::awaitable<void> ConnectToServer::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "ConnectToServer filter start.");
    if (!message.request) co_return;
    co_await sender_->send_out_request(context, message);
    VELDER_LOG_DEBUG(kTarget, "ConnectToServer filter end.");
}

}  // namespace velder::proxy
