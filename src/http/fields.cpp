#include "http/fields.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "http/name_bytes.hpp"

namespace velder::http {

namespace {

// Byte classes, looked up once per byte of every field written or read.
struct ByteClasses {
    bool tchar[256] = {};
    bool bad_in_value[256] = {};
};

constexpr ByteClasses make_byte_classes() {
    ByteClasses t;
    for (int c = 0; c < 256; ++c) {
        t.tchar[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        t.bad_in_value[c] = c != '\t' && (c < 0x20 || c == 0x7F);
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t.tchar[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr ByteClasses kBytes = make_byte_classes();

}  // namespace

namespace {

// The eight bytes with 'A'..'Z' made lower case, others as they are.
std::uint64_t lower_word(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t low7 = w & ~kHigh;
    const std::uint64_t from_a = low7 + (0x80 - 'A') * kOnes;  // high bit: >= 'A'
    const std::uint64_t past_z = low7 + (0x7F - 'Z') * kOnes;  // high bit: > 'Z'
    const std::uint64_t upper = (from_a ^ past_z) & ~w & kHigh;
    return w | (upper >> 2);
}

}  // namespace

bool detail::same_letters(const char* a, const char* b, std::size_t n) noexcept {
    // Eight bytes at a time, shorter names as one word too: names are
    // compared on every field of every head.
    const auto same = [](std::uint64_t wa, std::uint64_t wb) { return wa == wb || lower_word(wa) == lower_word(wb); };
    const auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (!same(word(a + i), word(b + i))) return false;
        }
        // The last bytes as one word that overlaps the ones compared already.
        return same(word(a + n - 8), word(b + n - 8));
    }
    if (n >= 4) {
        // The first four bytes and the last four (overlapping) in one word.
        const auto halves = [n](const char* p) {
            std::uint32_t first;
            std::uint32_t last;
            std::memcpy(&first, p, 4);
            std::memcpy(&last, p + n - 4, 4);
            return std::uint64_t{first} | (std::uint64_t{last} << 32);
        };
        return same(halves(a), halves(b));
    }
    if (n == 0) return true;
    // One to three bytes: the first, the middle and the last cover them.
    const auto bytes = [n](const char* p) {
        return std::uint64_t{static_cast<unsigned char>(p[0])} |
               (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
               (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    };
    return same(bytes(a), bytes(b));
}

#if defined(__SSE2__)
namespace {

// Whether the sixteen bytes are all letters, digits or '-'.
bool usual_name_bytes(__m128i v) noexcept { return detail::usual_name_byte_mask(v) == 0xFFFF; }

// A name of eight bytes or more made of those bytes only: sixteen at a
// time, the last step overlapping the ones before (two overlapping words
// below sixteen). False says nothing: the name is checked byte by byte.
bool usual_name(std::string_view name) noexcept {
    const char* const p = name.data();
    const std::size_t n = name.size();
    const auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    if (n < 16) {
        const auto word = [](const char* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); };
        return usual_name_bytes(_mm_unpacklo_epi64(word(p), word(p + n - 8)));
    }
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
        if (!usual_name_bytes(load(p + i))) return false;
    }
    return n % 16 == 0 || usual_name_bytes(load(p + n - 16));
}

}  // namespace
#endif

bool is_valid_field_name(std::string_view name) noexcept {
    if (name.empty()) return false;
#if defined(__SSE2__)
    if (name.size() >= 8 && usual_name(name)) return true;
#endif
    // Four bytes a step: one branch for four lookups.
    const auto tchar = [&name](std::size_t i) -> unsigned {
        return kBytes.tchar[static_cast<unsigned char>(name[i])] ? 1 : 0;
    };
    std::size_t i = 0;
    for (; i + 4 <= name.size(); i += 4) {
        if (!(tchar(i) & tchar(i + 1) & tchar(i + 2) & tchar(i + 3))) return false;
    }
    for (; i < name.size(); ++i) {
        if (!tchar(i)) return false;
    }
    return true;
}

bool is_valid_field_value(std::string_view value) noexcept {
    // Eight bytes at a time while none of them is below 0x20 or 0x7F (tab,
    // the one control byte allowed, is rare): values are checked on every
    // head written.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, value.data() + i, 8);
        const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
        const std::uint64_t del = w ^ (0x7F * kOnes);
        const std::uint64_t is_del = (del - kOnes) & ~del & kHigh;
        if ((below_space | is_del) != 0) break;
    }
    for (; i < value.size(); ++i) {
        if (kBytes.bad_in_value[static_cast<unsigned char>(value[i])]) return false;
    }
    return true;
}

namespace {

// Calls `on_item` with each item of every list field of that name, until it
// returns true; gives whether it did.
template <class OnItem>
bool for_each_item(const HeaderList& fields, std::string_view name, OnItem on_item) {
    for (const auto& h : fields) {
        if (!field_name_equals(h.name, name)) continue;
        const std::string_view value = h.value;
        std::size_t pos = 0;
        while (pos <= value.size()) {
            const auto comma = std::min(value.find(',', pos), value.size());
            auto item = value.substr(pos, comma - pos);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty() && on_item(item)) return true;
            pos = comma + 1;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string_view> list_items(const HeaderList& fields, std::string_view name) {
    std::vector<std::string_view> items;
    for_each_item(fields, name, [&items](std::string_view item) {
        items.push_back(item);
        return false;
    });
    return items;
}

bool list_has(const HeaderList& fields, std::string_view name, std::string_view token) {
    return for_each_item(fields, name, [token](std::string_view item) { return field_name_equals(item, token); });
}

void HeaderList::append(std::string name, std::string value) {
    headers_.push_back(Header{std::move(name), std::move(value)});
}

void HeaderList::append_copy(std::string_view name, std::string_view value) {
    headers_.push_back(Header{std::string(name), std::string(value)});
}

void HeaderList::set(std::string name, std::string value) {
    remove(name);
    append(std::move(name), std::move(value));
}

std::size_t HeaderList::remove(std::string_view name) {
    return remove_if([name](const Header& h) { return field_name_equals(h.name, name); });
}

bool HeaderList::contains(std::string_view name) const noexcept { return get(name).has_value(); }

std::optional<std::string_view> HeaderList::get(std::string_view name) const noexcept {
    for (const auto& h : headers_) {
        if (field_name_equals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> HeaderList::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers_) {
        if (field_name_equals(h.name, name)) out.emplace_back(h.value);
    }
    return out;
}

std::size_t HeaderList::count(std::string_view name) const noexcept {
    return static_cast<std::size_t>(
        std::count_if(headers_.begin(), headers_.end(), [name](const Header& h) { return field_name_equals(h.name, name); }));
}

}  // namespace velder::http
