#pragma once
// Why reading or writing an HTTP message failed. The kind is what callers
// branch on (a server answers HeadTooLarge and TooManyFields with 431,
// Protocol with 400 and Unsupported with 501); the text says why; `ec` is
// the I/O or parser error behind it, if any.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace velder::http {

enum class ErrorKind : std::uint8_t {
    Io,             // reading or writing the stream failed
    Closed,         // the peer closed the stream inside a message
    Protocol,       // the bytes are not a valid HTTP message (or a head we must not send)
    HeadTooLarge,   // the head is larger than the limit
    TooManyFields,  // the head has more fields than the limit
    BodyTooLarge,   // the body is larger than the limit
    Unsupported,    // a transfer coding the reader does not implement (a server answers 501)
    Unusable,       // the connection cannot carry this operation any more
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    std::string text;
    boost::system::error_code ec;
};

std::string_view to_string(ErrorKind kind) noexcept;

inline Error make_error(ErrorKind kind, std::string text, boost::system::error_code ec = {}) {
    return Error{kind, std::move(text), ec};
}

}  // namespace velder::http
