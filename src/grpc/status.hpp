#pragma once
// The outcome of a failed gRPC call: the status code, a message, detail bytes
// and the metadata that came with it. Every failure of a call, local or from
// the server, reaches the caller as a Status.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/metadata.hpp"
#include "base/error_chain.hpp"

namespace velder::grpc {

enum class StatusCode : int {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// "Ok", "Unavailable", ... (upper camel case, as in the code table).
std::string_view status_code_name(StatusCode code) noexcept;
// The code of a grpc-status value: decimal 0-16; any other text is Unknown.
StatusCode status_code_from_header(std::string_view value) noexcept;

class Status final : public base::ChainedError {
public:
    Status(StatusCode code, std::string message, Metadata metadata = {}, std::string details = {})
        : code_(code), message_(std::move(message)), details_(std::move(details)), metadata_(std::move(metadata)) {}

    StatusCode code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& details() const noexcept { return details_; }
    const Metadata& metadata() const noexcept { return metadata_; }
    Metadata& metadata() noexcept { return metadata_; }

    // The failure below the call that this status stands for (a transport
    // error, a readiness error). Its full text is already in the message, so
    // it is kept for inspection and not repeated as a cause.
    const std::shared_ptr<const base::ChainedError>& source() const noexcept { return source_; }
    Status& with_source(std::shared_ptr<const base::ChainedError> source) {
        source_ = std::move(source);
        return *this;
    }

    // code: Unavailable, message: "connection refused"
    std::string display() const override;
    // Status { code: Unavailable, message: "...", details: <0 bytes>, metadata: {...} }
    std::string debug_form() const;

private:
    StatusCode code_;
    std::string message_;
    std::string details_;
    Metadata metadata_;
    std::shared_ptr<const base::ChainedError> source_;
};

// The status of a response whose HTTP status is not 200 and that carries no
// grpc-status (the gRPC protocol's HTTP-to-gRPC mapping).
Status status_from_http(int http_status);

// The status of a stream the peer reset with this HTTP/2 error code.
Status status_from_reset(std::uint32_t h2_error_code);

// The status carried by response header fields, or none when they hold no
// grpc-status. grpc-message is percent-decoded (invalid UTF-8 replaced),
// grpc-status-details-bin base64-decoded; the other fields go to the metadata.
std::optional<Status> status_from_fields(const Metadata& fields);

}  // namespace velder::grpc
