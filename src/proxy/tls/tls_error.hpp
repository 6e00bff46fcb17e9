#pragma once
// Errors of the decrypted-tunnel path. Creation failures travel boxed (the
// command layer's CommandsError among them, still visible to a dynamic_cast);
// the TLS server gives an I/O-style error whose kind says what failed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/error_chain.hpp"

namespace velder::proxy {

using BoxedError = std::shared_ptr<const base::ChainedError>;

BoxedError boxed_error(std::string text);

// The error's own display text (what log lines and event reasons show).
std::string error_text(const BoxedError& error);

class TlsIoError final : public base::ChainedError {
public:
    enum class Kind : std::uint8_t {
        InvalidInput,  // the chain or key was refused by the TLS configuration
        Other,         // the server connection state could not be set up
        Handshake,     // the handshake itself failed
    };

    TlsIoError(Kind kind, std::string message, boost::system::error_code ec = {})
        : kind_(kind), message_(std::move(message)), ec_(ec) {}

    Kind kind() const noexcept { return kind_; }
    const boost::system::error_code& code() const noexcept { return ec_; }
    std::string display() const override { return message_; }

private:
    Kind kind_;
    std::string message_;
    boost::system::error_code ec_;
};

}  // namespace velder::proxy
