#pragma once
// HTTP messages: a head that filters read and edit in place, and a body that
// streams unless someone asks for it in memory (body.hpp).
//
// Names and values are kept as received; pseudo-header fields of HTTP/2 are
// not in `headers` (they become method, target, status and, for requests,
// `authority` and `scheme`).
#include <cstdint>
#include <optional>
#include <string>

#include "http/body.hpp"
#include "http/fields.hpp"

namespace velder::http {

// 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2.
using Version = unsigned;

struct RequestHead {
    std::string method = "GET";
    // As on the request line: origin form "/p?q", absolute form
    // "http://h/p", authority form "h:443" (CONNECT) or "*". HTTP/2: :path.
    std::string target = "/";
    Version version = 11;
    HeaderList headers;
    // HTTP/2 only: :authority and :scheme.
    std::optional<std::string> authority;
    std::optional<std::string> scheme;
};

struct ResponseHead {
    std::uint16_t status = 200;
    std::string reason;  // HTTP/1.x only; empty writes the standard phrase
    Version version = 11;
    HeaderList headers;
};

struct Request {
    RequestHead head;
    Body body;
};

struct Response {
    ResponseHead head;
    Body body;
};

// The standard reason phrase of a status code ("Not Found"), empty if none.
std::string_view reason_phrase(unsigned status) noexcept;

}  // namespace velder::http
