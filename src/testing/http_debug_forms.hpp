#pragma once
// Debug forms of the HTTP messages and addresses in the HTTP seams' call
// texts:
//   Request { method: CONNECT, uri: h.test:443, version: HTTP/1.1, headers: {"host": "h.test:443"}, body: Body(Empty) }
//   Response { status: 200, version: HTTP/1.1, headers: {}, body: Body(Full(2 bytes)) }
// Values of headers that carry credentials print as "***REDACTED***" and a
// body only as its size: a call text may end up in a test's log.
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "net/ip.hpp"
#include "proxy/protocols/http/filters/header_redaction.hpp"
#include "proxy/protocols/http/http_filter_context.hpp"
#include "testing/debug_form.hpp"

namespace velder::testing {
namespace http_forms {

inline std::string version_text(http::Version version) {
    if (version == 20) return "HTTP/2.0";
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

inline void append_headers(std::string& out, const http::HeaderList& headers,
                           std::span<const std::string_view> redacted) {
    out += '{';
    bool first = true;
    for (const auto& header : headers) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, header.name);
        out += ": ";
        append_quoted(out, proxy::is_listed_header(header.name, redacted) ? proxy::kRedactedValue
                                                                            : std::string_view(header.value));
    }
    out += '}';
}

inline void append_body(std::string& out, const http::Body& body) {
    if (body.streaming()) {
        out += "Body(Streaming)";
    } else if (!body.present() || body.buffered().empty()) {
        out += "Body(Empty)";
    } else {
        out += "Body(Full(" + std::to_string(body.buffered().size()) + " bytes))";
    }
}

inline std::string request_head_fields(const http::RequestHead& head) {
    std::string out = "method: " + head.method + ", uri: " + head.target + ", version: " + version_text(head.version) +
                      ", headers: ";
    append_headers(out, head.headers, proxy::request_redaction_list());
    return out;
}

}  // namespace http_forms

// A request head alone (what a tunnel is started with) has no body part.
template <>
struct DebugForm<http::RequestHead> {
    static std::string print(const http::RequestHead& head) {
        return "Request { " + http_forms::request_head_fields(head) + " }";
    }
};

template <>
struct DebugForm<http::Request> {
    static std::string print(const http::Request& request) {
        std::string out = "Request { " + http_forms::request_head_fields(request.head) + ", body: ";
        http_forms::append_body(out, request.body);
        return out + " }";
    }
};

template <>
struct DebugForm<http::Response> {
    static std::string print(const http::Response& response) {
        std::string out = "Response { status: " + std::to_string(response.head.status) +
                          ", version: " + http_forms::version_text(response.head.version) + ", headers: ";
        http_forms::append_headers(out, response.head.headers, proxy::response_redaction_list());
        out += ", body: ";
        http_forms::append_body(out, response.body);
        return out + " }";
    }
};

// 10.0.0.5:5432, [::1]:443
template <>
struct DebugForm<net::SocketAddress> {
    static std::string print(const net::SocketAddress& address) { return net::format_socket_address(address); }
};

// Explicit, Transparent
template <>
struct DebugForm<proxy::ProxyMode> {
    static std::string print(proxy::ProxyMode mode) { return std::string(proxy::proxy_mode_text(mode)); }
};

}  // namespace velder::testing
