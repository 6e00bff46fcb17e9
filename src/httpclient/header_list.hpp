#pragma once
// HTTP header fields in the order they were added or received. A name may
// appear several times; lookups compare names without regard to ASCII case.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velder::httpclient {

struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
};

// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

class HeaderList {
public:
    using const_iterator = std::vector<Header>::const_iterator;

    HeaderList() = default;
    HeaderList(std::initializer_list<Header> headers) : headers_(headers) {}

    void append(std::string name, std::string value);
    // Removes every field of that name, then appends one.
    void set(std::string name, std::string value);
    // Removes every field of that name; gives how many went.
    std::size_t remove(std::string_view name);

    bool contains(std::string_view name) const noexcept;
    // Value of the first field of that name.
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    // Values of every field of that name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;

    const_iterator begin() const noexcept { return headers_.begin(); }
    const_iterator end() const noexcept { return headers_.end(); }
    std::size_t size() const noexcept { return headers_.size(); }
    bool empty() const noexcept { return headers_.empty(); }

    bool operator==(const HeaderList&) const = default;

private:
    std::vector<Header> headers_;
};

// A field name is an RFC 9110 token.
bool is_valid_header_name(std::string_view name) noexcept;

}  // namespace velder::httpclient
