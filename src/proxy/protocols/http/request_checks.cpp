#include "proxy/protocols/http/request_checks.hpp"

#include <algorithm>
#include <array>
#include <optional>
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

// fn(element) for each comma-separated element of the named fields' values,
// trimmed, empty ones skipped: no list is built.
template <class Fn>
void for_each_list_element(const http::HeaderList& headers, std::string_view name, Fn&& fn) {
    for (const auto& h : headers) {
        if (!http::field_name_equals(h.name, name)) continue;
        std::string_view v = h.value;
        for (;;) {
            const auto comma = v.find(',');
            const auto element = trim(v.substr(0, comma));
            if (!element.empty()) fn(element);
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
}

// Lengths told apart first: most names are compared with none of these.
bool is_hop_field(std::string_view name) {
    switch (name.size()) {
        case 2:
            return http::field_name_equals(name, "te");
        case 6:
            return http::field_name_equals(name, "expect");
        case 7:
            return http::field_name_equals(name, "upgrade");
        case 10:
            return http::field_name_equals(name, "connection") || http::field_name_equals(name, "keep-alive");
        case 16:
            return http::field_name_equals(name, "proxy-connection");
        case 19:
            return http::field_name_equals(name, "proxy-authorization");
        default:
            return false;
    }
}

// The names Connection lists, copied (the removal moves the values they are
// read from); the first few without a list of their own.
class NamedFields {
public:
    void add(std::string_view name) {
        if (few_count_ < few_.size()) {
            few_[few_count_++] = name;
        } else {
            more_.emplace_back(name);
        }
    }
    bool contains(std::string_view name) const {
        if (few_count_ == 0) return false;
        const auto equal = [name](const std::string& n) {
            return n.size() == name.size() && http::field_name_equals(name, n);
        };
        return std::any_of(few_.begin(), few_.begin() + static_cast<std::ptrdiff_t>(few_count_), equal) ||
               std::ranges::any_of(more_, equal);
    }

private:
    std::array<std::string, 4> few_;
    std::size_t few_count_ = 0;
    std::vector<std::string> more_;
};

bool iequals(std::string_view a, std::string_view b) { return http::field_name_equals(a, b); }

}  // namespace

std::optional<std::string> request_framing_fault(const http::RequestHead& head) {
    // Fields the parser read are valid already (and unchanged since).
    std::size_t i = 0;
    for (const auto& h : head.headers) {
        if (i++ < head.headers.known_valid()) continue;
        if (!http::is_valid_field_name(h.name)) return "invalid header name";
        if (!http::is_valid_field_value(h.value)) return "invalid header value of " + h.name;
    }
    std::optional<std::string_view> length;
    bool lengths_differ = false;
    for_each_list_element(head.headers, "content-length", [&](std::string_view l) {
        if (!length) {
            length = l;
        } else if (l != *length) {
            lengths_differ = true;
        }
    });
    // The codec's own reading of the codings, so that this check and the
    // reader that found the body's end cannot disagree.
    auto te = http::read_transfer_codings(head.headers);
    if (!te) return te.error();
    if (*te) {
        if (head.headers.contains("content-length")) return "Content-Length with Transfer-Encoding";
        if (!(*te)->chunked()) return "Transfer-Encoding does not end in chunked";
    }
    if (length) {
        if (lengths_differ) return "differing Content-Length values";
        if (length->find_first_not_of("0123456789") != std::string_view::npos) return "invalid Content-Length";
    }
    return std::nullopt;
}

void remove_hop_by_hop_fields(http::HeaderList& headers) {
    // Made only when Connection names a field that is not a hop field
    // already (those go anyway: keep-alive, most often).
    std::optional<NamedFields> named;
    for_each_list_element(headers, "connection", [&](std::string_view name) {
        if (is_hop_field(name)) return;
        if (!named) named.emplace();
        named->add(name);
    });
    // One pass for all of them.
    headers.remove_if(
        [&](const http::Header& h) { return is_hop_field(h.name) || (named && named->contains(h.name)); });
}

bool expects_continue(const http::HeaderList& headers) {
    bool asked = false;
    for_each_list_element(headers, "expect", [&](std::string_view v) { asked = asked || iequals(v, "100-continue"); });
    return asked;
}

}  // namespace velder::proxy
