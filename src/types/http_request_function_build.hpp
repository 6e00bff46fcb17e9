#pragma once
// Preparing the outgoing request of a zarv function from its request parts.
// Nothing is sent here: the result is the request with the time-outs of the
// client that is to send it, or the first error met while composing it.
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "net/url.hpp"
#include "types/http_request_function_parts.hpp"

namespace velder::types {

// Whole seconds, as the record gives them (up to 2^64-1): the client that
// sends the request must saturate when it turns them into deadlines.
struct HttpClientTimeouts {
    std::uint64_t connect_secs = 0;
    std::uint64_t total_secs = 0;
};

struct PreparedHttpRequest {
    HttpMethod method = HttpMethod::Get;
    net::Url url;
    // In order; a name may repeat. Values may be credentials: never log them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // the template's compact JSON text
};

class PendingHttpRequest {
public:
    PendingHttpRequest(HttpClientTimeouts timeouts, tl::expected<PreparedHttpRequest, std::string> request)
        : timeouts_(timeouts), request_(std::move(request)) {}

    const HttpClientTimeouts& timeouts() const noexcept { return timeouts_; }
    // The composed request, or the first error met while composing it.
    tl::expected<PreparedHttpRequest, std::string> take_request() && { return std::move(request_); }

private:
    HttpClientTimeouts timeouts_;
    tl::expected<PreparedHttpRequest, std::string> request_;
};

// scheme "://" host ":" port path (glued, unescaped), headers appended in
// order, every query-parameter entry appended form-urlencoded after any
// query of the path, the template as a JSON body with
// "content-type: application/json" unless the headers set a Content-Type.
// `http_inject_filters` is not applied here.
PendingHttpRequest build_http_request(const HttpRequestFunctionParts& parts);

}  // namespace velder::types
