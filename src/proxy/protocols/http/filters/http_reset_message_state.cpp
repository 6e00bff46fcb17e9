#include "proxy/protocols/http/filters/http_reset_message_state.hpp"

#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::http_reset_message_state";

}  // namespace

void reset_message_state(BaseContext& context) {
    context.error_message.reset();
    context.error_detail.reset();
    context.result = controlplane::OutcomeResult::Passthrough;
    context.severity = directive::EventSeverity::Info;
    context.event.reset();
}

void HttpResetMessageState::apply(HttpFilterContext& context, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kLogTarget, "HttpResetMessageState filter start.");
    reset_message_state(context);
    context.response_ready = false;
    VELDER_LOG_DEBUG(kLogTarget, "HttpResetMessageState filter end.");
}

}  // namespace velder::proxy
