#pragma once
// Errors of JSON reading. A text never quotes a string value of the input
// (documents carry tokens): it gives the kind of fault, what was expected,
// schema member names, numbers, and the position for text input.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velder::json {

// 1-based line; column = bytes of that line up to and including the byte the
// error refers to (0 when it refers to the very start of the text).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

enum class ErrorKind {
    Syntax,          // malformed JSON
    Eof,             // the text ended inside a value (or held none)
    Depth,           // more open arrays/objects than allowed
    Trailing,        // something other than whitespace after the value
    InvalidType,     // a JSON value of the wrong kind
    InvalidValue,    // right kind, unacceptable value (e.g. out of range)
    InvalidLength,   // array form with the wrong number of values
    UnknownVariant,  // enumeration name not accepted
    MissingField,
    DuplicateField,
    Custom,          // a check's own message
};

class Error {
public:
    Error(ErrorKind kind, std::string message, std::optional<Position> position = std::nullopt)
        : kind_(kind), message_(std::move(message)), position_(position) {}

    ErrorKind kind() const noexcept { return kind_; }
    // The description without the position.
    const std::string& message() const noexcept { return message_; }
    const std::optional<Position>& position() const noexcept { return position_; }
    void set_position(Position p) { position_ = p; }
    // message, then " at line L column C" when the error has a position.
    std::string text() const;

    // Constructors with the house wording. `unexpected` describes the value
    // found (see describe_* in cursor.hpp), `expected` what the reader wanted.
    static Error invalid_type(std::string_view unexpected, std::string_view expected);
    static Error invalid_value(std::string_view unexpected, std::string_view expected);
    static Error invalid_length(std::size_t length, std::string_view expected);
    // Lists the accepted names; the name found is not quoted.
    static Error unknown_variant(std::span<const std::string_view> accepted);
    static Error missing_field(std::string_view name);
    static Error duplicate_field(std::string_view name);
    static Error custom(std::string message);

private:
    ErrorKind kind_;
    std::string message_;
    std::optional<Position> position_;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace velder::json
