#pragma once
// HTTP header fields in the order they were added or received, names in the
// case they were written, duplicates kept. Lookups compare names without
// regard to ASCII case. Heads are plain values: a filter reads and edits the
// list in place without copying the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velder::http {

struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
};

namespace detail {
bool same_letters(const char* a, const char* b, std::size_t n) noexcept;

// Whether `text` is `lower` (lower case letters and '-' only) but for the
// case of its letters, for any bytes: what field_name_equals says of the
// two, eight bytes a step without a call. A letter's byte in `lower` has
// its 0x40 bit set and '-' has not: the case bit (0x20) is let through at
// the letters only.
inline bool is_lower_name(std::string_view text, std::string_view lower) noexcept {
    const std::size_t n = lower.size();
    if (text.size() != n) return false;
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto l = static_cast<unsigned char>(lower[i]);
            if ((static_cast<unsigned char>(text[i]) | ((l & 0x40u) >> 1)) != l) return false;
        }
        return true;
    }
    constexpr std::uint64_t kLetterBits = 0x4040404040404040ULL;
    const auto same = [&](std::size_t at) {
        std::uint64_t w;
        std::uint64_t l;
        std::memcpy(&w, text.data() + at, 8);
        std::memcpy(&l, lower.data() + at, 8);
        return (w | ((l & kLetterBits) >> 1)) == l;
    };
    for (std::size_t at = 0; at + 8 < n; at += 8) {
        if (!same(at)) return false;
    }
    // The last bytes as one word that overlaps the ones compared already.
    return same(n - 8);
}

// Converts to the string it holds: a member initialised from it is that
// string, built once where it stays.
struct BuiltText {
    std::string_view text;
    operator std::string() const { return std::string(text.data(), text.size()); }
};
}  // namespace detail

// ASCII case-insensitive comparison of field names. Most comparisons are of
// names of other lengths or other first letters: those end here, without a
// call (two first bytes that differ in more than the case bit differ).
inline bool field_name_equals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    if (((a[0] ^ b[0]) & ~0x20) != 0) return false;
    return detail::same_letters(a.data(), b.data(), a.size());
}

// A field name (and a method) is an RFC 9110 token.
bool is_valid_field_name(std::string_view name) noexcept;
// A field value holds no control character other than tab (no CR, LF, NUL).
bool is_valid_field_value(std::string_view value) noexcept;

class HeaderList;

// The items of every comma-separated list field of that name (Connection,
// Transfer-Encoding), trimmed of blanks, empty items left out.
std::vector<std::string_view> list_items(const HeaderList& fields, std::string_view name);
// Whether such a list holds `token` (ASCII case-insensitively).
bool list_has(const HeaderList& fields, std::string_view name, std::string_view token);

class HeaderList {
public:
    using iterator = std::vector<Header>::iterator;
    using const_iterator = std::vector<Header>::const_iterator;

    HeaderList() = default;
    HeaderList(std::initializer_list<Header> headers) : headers_(headers) {}

    void append(std::string name, std::string value);
    // The same from bytes held elsewhere (a parser's buffer): built in place.
    void append_copy(std::string_view name, std::string_view value);
    // A field as a parser read it, whose name and value that parser already
    // held to is_valid_field_name and is_valid_field_value.
    void append_parsed(std::string_view name, std::string_view value);
    // Removes every field of that name, then appends one.
    void set(std::string name, std::string value);
    // Removes every field of that name; gives how many went.
    std::size_t remove(std::string_view name);
    // Removes the fields `pred(const Header&)` picks; gives how many went.
    template <class Pred>
    std::size_t remove_if(Pred pred) {
        std::size_t kept = 0;
        std::size_t kept_valid = 0;
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            if (pred(static_cast<const Header&>(headers_[i]))) continue;
            if (i < known_valid_) ++kept_valid;
            if (kept != i) headers_[kept] = std::move(headers_[i]);
            ++kept;
        }
        const std::size_t removed = headers_.size() - kept;
        headers_.erase(headers_.begin() + static_cast<std::ptrdiff_t>(kept), headers_.end());
        known_valid_ = kept_valid;
        return removed;
    }

    bool contains(std::string_view name) const noexcept;
    // Value of the first field of that name.
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    // Values of every field of that name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    // How many fields have that name.
    std::size_t count(std::string_view name) const noexcept;

    // A field reached through these may be changed: none is known valid
    // any longer.
    iterator begin() noexcept {
        known_valid_ = 0;
        return headers_.begin();
    }
    iterator end() noexcept {
        known_valid_ = 0;
        return headers_.end();
    }
    const_iterator begin() const noexcept { return headers_.begin(); }
    const_iterator end() const noexcept { return headers_.end(); }
    std::size_t size() const noexcept { return headers_.size(); }
    bool empty() const noexcept { return headers_.empty(); }
    void reserve(std::size_t n) { headers_.reserve(n); }
    std::size_t capacity() const noexcept { return headers_.capacity(); }
    // Removes every field; the room for them stays (a list reused for the
    // next message).
    void clear() noexcept {
        headers_.clear();
        known_valid_ = 0;
    }

    // How many of the first fields came from append_parsed and are unchanged
    // since: a writer need not check those again. Fields added or changed
    // otherwise (by a filter, from configuration) are checked as they go out.
    std::size_t known_valid() const noexcept { return known_valid_; }

    bool operator==(const HeaderList& other) const { return headers_ == other.headers_; }

private:
    std::vector<Header> headers_;
    std::size_t known_valid_ = 0;
};

// Inline: a parser appends every field of every head.
inline void HeaderList::append_parsed(std::string_view name, std::string_view value) {
    if (known_valid_ == headers_.size()) ++known_valid_;
    // Both strings built where they stay: none moved in and dropped.
    headers_.emplace_back(detail::BuiltText{name}, detail::BuiltText{value});
}

}  // namespace velder::http
