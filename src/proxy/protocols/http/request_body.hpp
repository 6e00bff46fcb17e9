#pragma once
// The request body as JSON for the filters that look into it: read whole
// when its size is known and within 16 MiB, its content coding undone
// (decoded output capped at the same size), parsed; and written back compact
// with sorted keys (numbers as received), in the same coding, with a new
// Content-Length.
//
//   auto doc = co_await read_request_body(context, message);
//   if (doc) { change(*doc); write_request_body(*message.request, *doc); }
//
// Refusals and failures are written into the context (its event carries
// them); a body that is not announced as JSON is passed over silently.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "directive/directive.hpp"
#include "http/message.hpp"
#include "json/value.hpp"
#include "proxy/protocols/http/http_filter_context.hpp"
#include "proxy/protocols/http/workload_message.hpp"

namespace velder::proxy {

inline constexpr std::size_t kBodyIntrospectionLimit = 16 * 1024 * 1024;

inline constexpr std::string_view kBodySizeUnknown =
    "Request body size unknown. No body introspection/injection attempted by Korvel.";
inline constexpr std::string_view kBodySizeExceeded =
    "Request body size exceeded Korvel's introspection size. No body introspection/injection attempted.";
inline constexpr std::string_view kBodyNotJson = "Korvel unable to parse JSON in the request body.";

// Every byte a tab or in 0x20-0x7E.
bool is_visible_ascii(std::string_view value) noexcept;

// The first Content-Type value begins with "application/json" (case as
// written) and holds only visible ASCII, blanks and tabs.
bool is_json_content_type(const http::HeaderList& headers);

// The body's JSON, or none. The body afterwards holds the bytes as received
// (coding included) whenever they were read; a body that cannot be read is
// answered with 400 (the request is dropped from the message). The context
// and message belong to the request's task, which awaits this to its end.
boost::asio::awaitable<std::optional<json::Value>> read_request_body(HttpFilterContext& context,
                                                                     WorkloadMessage& message);

// The value as compact JSON, encoded in the request's coding, as its body,
// with Content-Length set to the new length.
void write_request_body(http::Request& request, const json::Value& value);

// Logs at warn (Warning) or error, sets error_message and severity.
void set_body_message(std::string message, directive::EventSeverity severity, HttpFilterContext& context);
void set_body_error(std::string message, HttpFilterContext& context);

}  // namespace velder::proxy
