#include "proxy/protocols/http/filters/http_data_collector.hpp"

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/request_body.hpp"
#include "types/collect_from_http.hpp"
#include "types/collect_request.hpp"
#include "types/collected_http_data.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::http_data_collector";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}
}  // namespace

std::optional<std::string> header_value_as_text(const http::HeaderList& headers, std::string_view name) {
    auto value = headers.get(name);
    if (!value) return std::nullopt;
    if (!is_visible_ascii(*value)) {
        VELDER_LOG_SPACED(failure_lines(), logging::Level::warn, kTarget,
                          "HTTP header contains non-ascii characters: " + std::string(name),
                          "HTTP header '{}' contains non-ascii characters, can't convert to string: failed to convert "
                          "header to a str",
                          name);
        return std::nullopt;
    }
    return std::string(*value);
}

namespace {

// Whether the filter has anything to collect; when not, the start and the
// reason it skips are logged.
bool has_collect_requests(const HttpFilterContext& context, const WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "HttpDataCollector filter start.");
    if (!message.request) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP request in the workload message, skipping filter.");
        return false;
    }
    if (!context.directive) {
        VELDER_LOG_DEBUG(kTarget, "No directive in the context, skipping filter.");
        return false;
    }
    if (!context.directive->server_workload.collect) {
        VELDER_LOG_DEBUG(kTarget, "No collection request in server workload, skipping filter.");
        return false;
    }
    return true;
}

}  // namespace

HttpFilter::Now HttpDataCollector::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    // Collecting may read the body, which waits; nothing to collect is done at once.
    const bool collects = message.request && context.directive && context.directive->server_workload.collect;
    if (collects) return Now::must_wait;
    has_collect_requests(context, message);
    return Now::done;
}

boost::asio::awaitable<void> HttpDataCollector::filter(HttpFilterContext& context, WorkloadMessage& message) {
    if (!has_collect_requests(context, message)) co_return;
    const auto& collect = context.directive->server_workload.collect;
    auto document = co_await read_request_body(context, message);
    auto collected = std::make_shared<std::vector<types::CollectedHttpData>>();
    for (const auto& request : *collect) {
        const auto* http_request = request.http();
        if (http_request == nullptr) continue;
        std::optional<std::string> value;
        if (const auto* header = std::get_if<types::HeaderAsText>(http_request)) {
            if (message.request) value = header_value_as_text(message.request->head.headers, header->name);
        } else if (const auto* body = std::get_if<types::BodyAsJson>(http_request)) {
            if (document) {
                value = types::json_value_at_path(*document, body->path);
                // The path is the directive's: one kind of line each.
                if (!value)
                    failure_lines().write(
                        logging::Level::warn, kTarget,
                        fmt::format("Couldn't find path '{}' in JSON body", types::fmt_http_path(body->path)));
            }
        }
        collected->push_back(types::collected_http_data_from_request(*http_request, std::move(value)));
    }
    if (document && message.request) write_request_body(*message.request, *document);
    context.collected_data = std::move(collected);
    VELDER_LOG_DEBUG(kTarget, "HttpDataCollector filter end.");
}

}  // namespace velder::proxy
