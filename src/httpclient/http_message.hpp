#pragma once
// Requests the client sends and the responses it gives back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/body.hpp"
#include "httpclient/header_list.hpp"
#include "net/url.hpp"

namespace velder::httpclient {

struct HttpRequest {
    std::string method = "GET";  // sent as written: an RFC 9110 token
    net::Url url;                // absolute http or https URL; the fragment is not sent
    HeaderList headers;          // sent in order after "host" (unless given here)
    // Held in memory or streamed (http::Body). A streamed body is sent once:
    // a redirect that would send it again fails.
    http::Body body;
    // Replaces the client's total time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;

    static HttpRequest get(net::Url url) { return HttpRequest{"GET", std::move(url), {}, {}, std::nullopt}; }
    static HttpRequest post(net::Url url, std::optional<std::string> body = std::nullopt) {
        return HttpRequest{"POST", std::move(url), {}, body ? http::Body::from(std::move(*body)) : http::Body(),
                           std::nullopt};
    }
};

// The status line and header fields of the final response.
struct ResponseHead {
    std::uint16_t status = 0;
    std::string reason;  // the phrase the server sent
    HeaderList headers;  // in received order, duplicates kept
    net::Url final_url;  // the URL that answered, after redirects
};

// A final response with its whole body read into memory.
struct HttpResponse : ResponseHead {
    std::string body;  // after transfer decoding (chunked); content codings are left as sent

    bool is_success() const noexcept { return status >= 200 && status <= 299; }
    // The body decoded by the charset of its content type (see text_body.hpp).
    std::string text() const;
};

}  // namespace velder::httpclient
