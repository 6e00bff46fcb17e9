#include "proxy/protocols/http/filters/context_setter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/fields.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/connections/base_context_ids.hpp"
#include "proxy/protocols/http/filters/header_redaction.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::context_setter";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// The high bit of each byte of `w` that is neither a tab nor in 0x20-0x7E;
// exact for every byte (no borrow or carry crosses from one to the next).
constexpr std::uint64_t invisible_bytes(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t low7 = w & kLows;
    const std::uint64_t below_space = ~((low7 + kOnes * (0x80 - 0x20)) | w) & kHighs;
    const std::uint64_t tab_bits = w ^ (kOnes * '\t');
    const std::uint64_t tab = ~(((tab_bits & kLows) + kLows) | tab_bits) & kHighs;
    const std::uint64_t del_or_high = ((low7 + kOnes) | w) & kHighs;
    return (below_space & ~tab) | del_or_high;
}

#if defined(__SSE2__)
// The same for sixteen bytes: a signed compare below 0x20 also catches 0x80
// and up.
bool invisible_in_block(const char* at) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i below_space = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
    return _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(tab, below_space), del)) != 0;
}
#endif

}  // namespace

bool is_visible_header_text(std::string_view value) noexcept {
    // Sixteen or eight bytes at a time; the last block overlaps the one
    // before it, and a text under eight bytes is read as overlapping halves
    // or as its first, middle and last bytes (padded with spaces).
    const char* p = value.data();
    const std::size_t n = value.size();
    std::uint64_t w;
#if defined(__SSE2__)
    if (n >= 16) {
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            if (invisible_in_block(p + i)) return false;
        }
        return !invisible_in_block(p + n - 16);
    }
#endif
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&w, p + i, sizeof w);
            if (invisible_bytes(w) != 0) return false;
        }
        std::memcpy(&w, p + n - 8, sizeof w);
    } else if (n >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, p, sizeof head);
        std::memcpy(&tail, p + n - 4, sizeof tail);
        w = head | (std::uint64_t{tail} << 32);
    } else if (n != 0) {
        w = 0x2020202020000000ULL | static_cast<unsigned char>(p[0]) |
            (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
            (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    } else {
        return true;
    }
    return invisible_bytes(w) == 0;
}

namespace {

// Up to this many fields, earlier names are compared in place: no map and
// no lower-case copies for the usual handful of fields.
constexpr std::size_t kFieldsComparedInPlace = 32;

}  // namespace

std::vector<const http::Header*> fields_grouped_by_name(const http::HeaderList& fields) {
    std::vector<const http::Header*> out;
    out.reserve(fields.size());
    if (fields.size() <= kFieldsComparedInPlace) {
        // Each field's group is where its name first appears.
        std::array<std::size_t, kFieldsComparedInPlace> group{};
        std::array<const http::Header*, kFieldsComparedInPlace> at{};
        bool distinct = true;
        std::size_t n = 0;
        for (const http::Header& h : fields) {
            group[n] = n;
            for (std::size_t j = 0; j < n; ++j) {
                if (group[j] == j && http::field_name_equals(at[j]->name, h.name)) {
                    group[n] = j;
                    distinct = false;
                    break;
                }
            }
            at[n++] = &h;
        }
        // Fields whose names are all distinct are in order already.
        for (std::size_t g = 0; g < n; ++g) {
            if (distinct) {
                out.push_back(at[g]);
                continue;
            }
            if (group[g] != g) continue;
            for (std::size_t i = g; i < n; ++i) {
                if (group[i] == g) out.push_back(at[i]);
            }
        }
        return out;
    }
    std::vector<std::pair<std::size_t, const http::Header*>> keyed;  // where its name first appears, field
    keyed.reserve(fields.size());
    std::unordered_map<std::string, std::size_t> group_of;  // lower-case name -> where it first appears
    for (const http::Header& h : fields) {
        const auto group = group_of.try_emplace(ascii_lowercase(h.name), keyed.size()).first->second;
        keyed.emplace_back(group, &h);
    }
    const auto by_group = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(keyed.begin(), keyed.end(), by_group);
    for (const auto& [group, h] : keyed) out.push_back(h);
    return out;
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

namespace {

// `f` for each field in the order of fields_grouped_by_name. A request's
// usual handful of fields is grouped in place, each name compared with the
// earlier ones: no list is made for it.
template <class F>
void for_each_grouped(const http::HeaderList& fields, F&& f) {
    constexpr std::size_t kGroupedInPlace = 16;
    if (fields.size() > kGroupedInPlace) {
        for (const http::Header* h : fields_grouped_by_name(fields)) f(*h);
        return;
    }
    const auto same_name = [](const http::Header& a, const http::Header& b) {
        return a.name.size() == b.name.size() && http::field_name_equals(a.name, b.name);
    };
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (std::any_of(fields.begin(), it, [&](const http::Header& earlier) { return same_name(earlier, *it); }))
            continue;
        f(*it);
        for (auto later = std::next(it); later != fields.end(); ++later) {
            if (same_name(*later, *it)) f(*later);
        }
    }
}

}  // namespace

void ContextSetter::apply(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "ContextSetter filter start.");
    // Only the reset runs before, and it leaves the message alone.
    if (!message.request) throw std::logic_error("request message missing");
    const http::RequestHead& head = message.request->head;

    context.timestamp.assign_now();
    context.uri = context.request_target.without_query(head);
    context.version = http_version_text(head.version);
    context.method = head.method;

    context.headers.clear();
    context.headers.reserve(head.headers.size());
    for_each_grouped(head.headers, [&](const http::Header& h) {
        if (!is_visible_header_text(h.value)) {
            const bool listed = is_listed_header(h.name, request_redaction_list());
            VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kLogTarget, "Could not convert key " + h.name,
                              "Could not convert key {}: {}, failed to convert header to a str", h.name,
                              listed ? "\"" + std::string(kRedactedValue) + "\"" : quoted_header_value(h.value));
            return;
        }
        // The name, lower-cased where it stays, and the redacted value: both
        // built in the entry itself.
        auto& name = context.headers
                         .emplace_back(http::detail::BuiltText{h.name},
                                       http::detail::BuiltText{redacted_request_value(h.name, h.value)})
                         .first;
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    });

    if (context.connection_id.empty()) context.connection_id = random_uuid_v4();
    VELDER_LOG_DEBUG(kLogTarget, "ContextSetter filter end.");
}

}  // namespace velder::proxy
