#include "proxy/protocols/http/request_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

// fn(element) for each comma-separated element of a list value, trimmed,
// empty ones skipped.
template <class Fn>
void for_each_item(std::string_view v, Fn&& fn) {
    for (;;) {
        // A plain loop: most lists are a single short item.
        std::size_t comma = 0;
        while (comma < v.size() && v[comma] != ',') ++comma;
        const auto element = trim(v.substr(0, comma));
        if (!element.empty()) fn(element);
        if (comma == v.size()) break;
        v.remove_prefix(comma + 1);
    }
}

// The same for every field of that name: no list is built.
template <class Fn>
void for_each_list_element(const http::HeaderList& headers, std::string_view name, Fn&& fn) {
    for (const auto& h : headers) {
        if (http::field_name_equals(h.name, name)) for_each_item(h.value, fn);
    }
}

enum class Hop : unsigned char { no, yes, connection };

// Whether a field of that name is for this hop only (Connection apart, whose
// value names more of them). Lengths told apart first: most names are
// compared with none of these. Inline: asked of every field of every head.
[[gnu::always_inline]] inline Hop hop_kind(std::string_view name) noexcept {
    // The lengths of the names below, as bits: one test settles most names.
    constexpr std::uint32_t kHopLengths = (1u << 2) | (1u << 6) | (1u << 7) | (1u << 10) | (1u << 16) | (1u << 19);
    if (name.size() >= 32 || ((kHopLengths >> name.size()) & 1) == 0) return Hop::no;
    const auto hop = [](bool is) { return is ? Hop::yes : Hop::no; };
    switch (name.size()) {
        case 2:
            return hop(http::detail::is_lower_name(name, "te"));
        case 6:
            return hop(http::detail::is_lower_name(name, "expect"));
        case 7:
            return hop(http::detail::is_lower_name(name, "upgrade"));
        case 10:
            if (http::detail::is_lower_name(name, "connection")) return Hop::connection;
            return hop(http::detail::is_lower_name(name, "keep-alive"));
        case 16:
            return hop(http::detail::is_lower_name(name, "proxy-connection"));
        case 19:
            return hop(http::detail::is_lower_name(name, "proxy-authorization"));
        default:
            return Hop::no;
    }
}

bool is_hop_field(std::string_view name) noexcept { return hop_kind(name) != Hop::no; }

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
    // One look at each name: the hop fields among the first 64 as bits, so
    // that the removal need not look again. Most heads have none at all
    // (and then no Connection either, which is one): they are left as they
    // are.
    const http::HeaderList& fields = headers;
    std::uint64_t hops = 0;
    bool later_hops = false;
    std::size_t at = 0;
    for (const auto& h : fields) {
        const Hop kind = hop_kind(h.name);
        if (kind != Hop::no) {
            if (at < 64) {
                hops |= std::uint64_t{1} << at;
            } else {
                later_hops = true;
            }
        }
        if (kind == Hop::connection) {
            for_each_item(h.value, [&](std::string_view name) {
                if (is_hop_field(name)) return;
                if (!named) named.emplace();
                named->add(name);
            });
        }
        ++at;
    }
    if (hops == 0 && !later_hops) return;
    // One pass for all of them. remove_if shows each field where it stands
    // in the list: its place there is its index.
    const http::Header* const first = &*fields.begin();
    headers.remove_if([&](const http::Header& h) {
        const auto i = static_cast<std::size_t>(&h - first);
        const bool hop = i < 64 ? ((hops >> i) & 1) != 0 : is_hop_field(h.name);
        return hop || (named && named->contains(h.name));
    });
}

bool expects_continue(const http::HeaderList& headers) {
    bool asked = false;
    for_each_list_element(headers, "expect", [&](std::string_view v) { asked = asked || iequals(v, "100-continue"); });
    return asked;
}

}  // namespace velder::proxy
