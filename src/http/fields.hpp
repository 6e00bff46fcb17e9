#pragma once
// HTTP header fields in the order they were added or received, names in the
// case they were written, duplicates kept. Lookups compare names without
// regard to ASCII case. Heads are plain values: a filter reads and edits the
// list in place without copying the body.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velder::http {

struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
};

// ASCII case-insensitive comparison of field names.
bool field_name_equals(std::string_view a, std::string_view b) noexcept;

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
    // Removes every field of that name, then appends one.
    void set(std::string name, std::string value);
    // Removes every field of that name; gives how many went.
    std::size_t remove(std::string_view name);
    template <class Pred>
    std::size_t remove_if(Pred pred) {
        return std::erase_if(headers_, pred);
    }

    bool contains(std::string_view name) const noexcept;
    // Value of the first field of that name.
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    // Values of every field of that name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    // How many fields have that name.
    std::size_t count(std::string_view name) const noexcept;

    iterator begin() noexcept { return headers_.begin(); }
    iterator end() noexcept { return headers_.end(); }
    const_iterator begin() const noexcept { return headers_.begin(); }
    const_iterator end() const noexcept { return headers_.end(); }
    std::size_t size() const noexcept { return headers_.size(); }
    bool empty() const noexcept { return headers_.empty(); }
    void reserve(std::size_t n) { headers_.reserve(n); }

    bool operator==(const HeaderList&) const = default;

private:
    std::vector<Header> headers_;
};

}  // namespace velder::http
