#include "proxy/protocols/http/filters/loop_blocker.hpp"

#include <string>

#include "logging/log.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::loop_blocker";

}  // namespace

boost::asio::awaitable<void> LoopBlocker::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "LoopBlocker filter start.");
    if (!message.request) co_return;
    // The destination filter has made host and port explicit.
    const auto uri = request_uri(message.request->head);
    const auto host = uri ? uri_host(*uri) : std::nullopt;
    const auto port = uri ? uri_port(*uri) : std::nullopt;
    if (!host || !port) co_return;

    const std::string target = *host + ":" + std::to_string(*port);
    auto resolved = co_await dns_->resolve(target);
    if (!resolved) {
        VELDER_LOG_WARN(kLogTarget, "Unable to resolve the address {}. Error message: {}", target,
                        resolved.error().display());
        co_return;
    }
    if (!is_own_listener_(*resolved)) co_return;

    context.error_message = kSelfConnectReason;
    context.severity = directive::EventSeverity::Error;
    VELDER_LOG_ERROR(kLogTarget, "{}", kSelfConnectReason);
    build_http_response(403, kSelfConnectReason, context, message);
    VELDER_LOG_DEBUG(kLogTarget, "LoopBlocker filter end.");
}

}  // namespace velder::proxy
