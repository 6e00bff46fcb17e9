#pragma once
// Why no directive could be used for a connection or request. Each variant
// carries one message; callers branch on the kind (the passthrough goes on
// after a host mismatch or a fetch failure, but not after a parse failure).
#include <cstdint>
#include <string>
#include <utility>

namespace velder::proxy {

class DirectiveResolutionError {
public:
    enum class Kind : std::uint8_t {
        CannotGetDirective = 0,
        CannotParseDirective = 1,
        CannotGetCredential = 2,
        DirectiveHostMismatch = 3,
    };

    DirectiveResolutionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static DirectiveResolutionError cannot_get_directive(std::string m) { return {Kind::CannotGetDirective, std::move(m)}; }
    static DirectiveResolutionError cannot_parse_directive(std::string m) {
        return {Kind::CannotParseDirective, std::move(m)};
    }
    static DirectiveResolutionError cannot_get_credential(std::string m) {
        return {Kind::CannotGetCredential, std::move(m)};
    }
    static DirectiveResolutionError directive_host_mismatch(std::string m) {
        return {Kind::DirectiveHostMismatch, std::move(m)};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // The message alone.
    const std::string& display() const noexcept { return message_; }
    // CannotGetDirective("No control plane client. Unable to get directive.")
    std::string debug_form() const;

    bool operator==(const DirectiveResolutionError&) const = default;

private:
    Kind kind_;
    std::string message_;
};

// "CannotGetDirective", "CannotParseDirective", ...
const char* directive_resolution_error_kind_name(DirectiveResolutionError::Kind kind) noexcept;

}  // namespace velder::proxy
