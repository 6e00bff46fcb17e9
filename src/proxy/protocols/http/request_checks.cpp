#include "proxy/protocols/http/request_checks.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "http/transfer_coding.hpp"

namespace velder::proxy {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The comma-separated elements of the values, trimmed, empty ones dropped.
std::vector<std::string_view> list_elements(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> out;
    for (auto v : values) {
        for (;;) {
            auto comma = v.find(',');
            auto element = trim(v.substr(0, comma));
            if (!element.empty()) out.push_back(element);
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return http::field_name_equals(a, b); }

}  // namespace

std::optional<std::string> request_framing_fault(const http::RequestHead& head) {
    for (const auto& h : head.headers) {
        if (!http::is_valid_field_name(h.name)) return "invalid header name";
        if (!http::is_valid_field_value(h.value)) return "invalid header value of " + h.name;
    }
    const auto lengths = list_elements(head.headers.get_all("content-length"));
    // The codec's own reading of the codings, so that this check and the
    // reader that found the body's end cannot disagree.
    auto te = http::read_transfer_codings(head.headers);
    if (!te) return te.error();
    if (*te) {
        if (head.headers.contains("content-length")) return "Content-Length with Transfer-Encoding";
        if (!(*te)->chunked()) return "Transfer-Encoding does not end in chunked";
    }
    if (!lengths.empty()) {
        if (std::any_of(lengths.begin(), lengths.end(), [&](std::string_view l) { return l != lengths.front(); })) {
            return "differing Content-Length values";
        }
        if (lengths.front().find_first_not_of("0123456789") != std::string_view::npos) return "invalid Content-Length";
    }
    return std::nullopt;
}

void remove_hop_by_hop_fields(http::HeaderList& headers) {
    std::vector<std::string> named;
    for (auto v : list_elements(headers.get_all("connection"))) named.emplace_back(v);
    for (const auto& n : named) headers.remove(n);
    for (const char* n :
         {"connection", "keep-alive", "proxy-connection", "te", "upgrade", "expect", "proxy-authorization"}) {
        headers.remove(n);
    }
}

bool expects_continue(const http::HeaderList& headers) {
    for (auto v : list_elements(headers.get_all("expect"))) {
        if (iequals(v, "100-continue")) return true;
    }
    return false;
}

}  // namespace velder::proxy
