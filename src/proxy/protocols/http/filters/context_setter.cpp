#include "proxy/protocols/http/filters/context_setter.hpp"

#include <cstdio>
#include <stdexcept>

#include "logging/log.hpp"
#include "proxy/base_context_ids.hpp"
#include "proxy/protocols/http/filters/header_redaction.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::context_setter";

}  // namespace

bool is_visible_header_text(std::string_view value) noexcept {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    }
    return true;
}

std::string quoted_header_value(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"') {
            out += "\\\"";
        } else if (b != '\t' && (b < 0x20 || b > 0x7e)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

boost::asio::awaitable<void> ContextSetter::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "ContextSetter filter start.");
    // Only the reset runs before, and it leaves the message alone.
    if (!message.request) throw std::logic_error("request message missing");
    const http::RequestHead& head = message.request->head;

    context.timestamp = event_timestamp();
    const auto uri = request_uri(head);
    context.uri = uri ? uri_without_query(*uri) : "/";
    context.version = http_version_text(head.version);
    context.method = head.method;

    context.headers.clear();
    for (const http::Header& h : head.headers) {
        if (!is_visible_header_text(h.value)) {
            const bool listed = is_listed_header(h.name, request_redaction_list());
            VELDER_LOG_ERROR(kLogTarget, "Could not convert key {}: {}, failed to convert header to a str", h.name,
                             listed ? "\"" + std::string(kRedactedValue) + "\"" : quoted_header_value(h.value));
            continue;
        }
        context.headers.push_back(redacted_request_headers({ascii_lowercase(h.name), h.value}));
    }

    if (context.connection_id.empty()) context.connection_id = random_uuid_v4();
    VELDER_LOG_DEBUG(kLogTarget, "ContextSetter filter end.");
    co_return;
}

}  // namespace velder::proxy
