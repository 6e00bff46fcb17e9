#include "proxy/protocols/http/filters/error_builder_for_error_response.hpp"

#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::error_builder_for_error_response";

}  // namespace

void ErrorBuilderForErrorResponse::apply(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "ErrorBuilderForErrorResponse filter start.");
    if (!message.response) return;
    const auto status = message.response->head.status;
    if (status >= 400 && status <= 599) context.severity = directive::EventSeverity::Error;
    VELDER_LOG_DEBUG(kLogTarget, "ErrorBuilderForErrorResponse filter end.");
}

}  // namespace velder::proxy
