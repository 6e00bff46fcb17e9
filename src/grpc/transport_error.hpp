#pragma once
// A failure of the connection under the calls: the endpoint, name
// resolution, TCP, TLS or HTTP/2. The root cause (the operating system's or
// OpenSSL's text) is kept as the cause, so format_error_chain gives e.g.
// "cannot connect to 127.0.0.3:4443; Connection refused".
#include <memory>
#include <string>

#include "base/error_chain.hpp"

namespace velder::grpc {

enum class TransportErrorKind {
    InvalidEndpoint,  // the endpoint text is not an https URL with a host
    TrustedRoots,     // the trusted roots cannot be set up
    Resolve,
    Connect,
    Timeout,
    Tls,
    Http2,
    Closed,     // the connection or the channel was closed
    Cancelled,  // the caller stopped waiting
};

class TransportError final : public base::ChainedError {
public:
    TransportError(TransportErrorKind kind, std::string text, std::shared_ptr<const base::ChainedError> cause = nullptr)
        : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

    TransportErrorKind kind() const noexcept { return kind_; }
    std::string display() const override { return text_; }
    const base::ChainedError* cause() const noexcept override { return cause_.get(); }

private:
    TransportErrorKind kind_;
    std::string text_;
    std::shared_ptr<const base::ChainedError> cause_;
};

// A cause that is a plain text (an OS or OpenSSL error message).
inline std::shared_ptr<const base::ChainedError> text_cause(std::string text) {
    return std::make_shared<const base::TextError>(std::move(text));
}

}  // namespace velder::grpc
