#include "grpc/status.hpp"

#include <array>
#include <charconv>

#include "grpc/text_escape.hpp"
#include "net/percent.hpp"

namespace velder::grpc {

namespace {

constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",         "Unknown",            "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",        "Unavailable",        "DataLoss",        "Unauthenticated"};

std::string_view http_reason(int status) noexcept {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace

std::string_view status_code_name(StatusCode code) noexcept {
    const auto i = static_cast<std::size_t>(code);
    return i < kCodeNames.size() ? kCodeNames[i] : std::string_view("Unknown");
}

StatusCode status_code_from_header(std::string_view value) noexcept {
    int n = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() || n < 0 || n > 16) {
        return StatusCode::Unknown;
    }
    return static_cast<StatusCode>(n);
}

std::string Status::display() const {
    return "code: " + std::string(status_code_name(code_)) + ", message: " + quote_escaped(message_);
}

std::string Status::debug_form() const {
    return "Status { code: " + std::string(status_code_name(code_)) + ", message: " + quote_escaped(message_) +
           ", details: <" + std::to_string(details_.size()) + " bytes>, metadata: " + metadata_.debug_form() + " }";
}

Status status_from_http(int http_status) {
    StatusCode code = StatusCode::Unknown;
    switch (http_status) {
        case 400: code = StatusCode::Internal; break;
        case 401: code = StatusCode::Unauthenticated; break;
        case 403: code = StatusCode::PermissionDenied; break;
        case 404: code = StatusCode::Unimplemented; break;
        case 429:
        case 502:
        case 503:
        case 504: code = StatusCode::Unavailable; break;
        default: break;
    }
    std::string message = "the server answered with HTTP status " + std::to_string(http_status);
    if (auto reason = http_reason(http_status); !reason.empty()) message += " " + std::string(reason);
    return Status(code, std::move(message));
}

Status status_from_reset(std::uint32_t h2_error_code) {
    // HTTP/2 error codes: 0x7 REFUSED_STREAM, 0x8 CANCEL, 0xb ENHANCE_YOUR_CALM,
    // 0xc INADEQUATE_SECURITY; the rest are protocol faults.
    const std::string text = "the server reset the stream (HTTP/2 error code " + std::to_string(h2_error_code) + ")";
    switch (h2_error_code) {
        case 0x7: return Status(StatusCode::Unavailable, text);
        case 0x8: return Status(StatusCode::Cancelled, text);
        case 0xb: return Status(StatusCode::ResourceExhausted, text);
        case 0xc: return Status(StatusCode::PermissionDenied, text);
        default: return Status(StatusCode::Internal, text);
    }
}

std::optional<Status> status_from_fields(const Metadata& fields) {
    auto code_text = fields.get("grpc-status");
    if (!code_text) return std::nullopt;
    std::string message;
    if (auto m = fields.get("grpc-message")) message = net::utf8_lossy(net::percent_decode(*m));
    std::string details;
    if (auto d = fields.get("grpc-status-details-bin")) {
        if (auto bytes = decode_binary_value(*d)) details = std::move(*bytes);
    }
    return Status(status_code_from_header(*code_text), std::move(message), response_metadata(fields),
                  std::move(details));
}

}  // namespace velder::grpc
