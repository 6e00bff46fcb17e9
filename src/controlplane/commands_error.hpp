#pragma once
// The error of every control-plane command operation. Callers tell the
// variants apart (directive resolution treats PayloadParseFailure as a parse
// failure, everything else as a fetch failure), so the kind stays visible.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error_chain.hpp"

namespace velder::controlplane {

class CommandsError final : public base::ChainedError {
public:
    enum class Kind : std::uint8_t {
        BrokenChannel = 0,
        NoControlPlaneClientAvailable = 1,
        EmptyCredentialsList = 2,
        UnexpectedNumberOfCredentials = 3,
        GrpcTtlHeaderMissing = 4,
        PayloadParseFailure = 5,
        GrpcResponseError = 6,
    };

    static CommandsError broken_channel() { return CommandsError(Kind::BrokenChannel); }
    static CommandsError no_control_plane_client(std::optional<std::string> text = std::nullopt) {
        CommandsError e(Kind::NoControlPlaneClientAvailable);
        e.text_ = std::move(text);
        return e;
    }
    static CommandsError empty_credentials_list() { return CommandsError(Kind::EmptyCredentialsList); }
    static CommandsError unexpected_number_of_credentials(std::uint64_t num_requested, std::uint64_t num_returned) {
        CommandsError e(Kind::UnexpectedNumberOfCredentials);
        e.num_requested_ = num_requested;
        e.num_returned_ = num_returned;
        return e;
    }
    static CommandsError grpc_ttl_header_missing() { return CommandsError(Kind::GrpcTtlHeaderMissing); }
    static CommandsError payload_parse_failure(std::string text) {
        CommandsError e(Kind::PayloadParseFailure);
        e.text_ = std::move(text);
        return e;
    }
    static CommandsError grpc_response_error(std::string text) {
        CommandsError e(Kind::GrpcResponseError);
        e.text_ = std::move(text);
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The payload text of NoControlPlaneClientAvailable, PayloadParseFailure
    // and GrpcResponseError.
    const std::optional<std::string>& text() const noexcept { return text_; }
    std::uint64_t num_requested() const noexcept { return num_requested_; }
    std::uint64_t num_returned() const noexcept { return num_returned_; }

    std::string display() const override;
    // BrokenChannel, NoControlPlaneClientAvailable(Some("..")),
    // UnexpectedNumberOfCredentials { num_requested: 2, num_returned: 0 }, ...
    std::string debug_form() const;

    // The context an operation adds when it could not obtain a client: no
    // text becomes `context`; a text t becomes context + " " + t; other kinds
    // pass unchanged.
    CommandsError with_context(const std::string& context) &&;

    friend bool operator==(const CommandsError& a, const CommandsError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.num_requested_ == b.num_requested_ &&
               a.num_returned_ == b.num_returned_;
    }

private:
    explicit CommandsError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<std::string> text_;
    std::uint64_t num_requested_ = 0;
    std::uint64_t num_returned_ = 0;
};

}  // namespace velder::controlplane
