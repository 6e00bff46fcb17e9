#include "http/error.hpp"

namespace velder::http {

std::string_view to_string(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::Io: return "io";
        case ErrorKind::Closed: return "closed";
        case ErrorKind::Protocol: return "protocol";
        case ErrorKind::HeadTooLarge: return "head too large";
        case ErrorKind::TooManyFields: return "too many fields";
        case ErrorKind::BodyTooLarge: return "body too large";
        case ErrorKind::Unsupported: return "unsupported";
        case ErrorKind::Unusable: return "unusable";
    }
    return "unknown";
}

}  // namespace velder::http
