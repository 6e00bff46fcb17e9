#include "proxy/protocols/http/filters/connect_to_server.hpp"

#include "logging/log.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> ConnectToServer::filter(HttpFilterContext& context, WorkloadMessage& message) {
    constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::connect_to_server";
    VELDER_LOG_DEBUG(kTarget, "ConnectToServer filter start.");
    if (!message.request) co_return;
    co_await sender_->send_out_request(context, message);
    VELDER_LOG_DEBUG(kTarget, "ConnectToServer filter end.");
}

}  // namespace velder::proxy
