#include "controlplane/commands_error.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace velder::controlplane {

namespace {
std::string quoted(const std::string& s) {
    std::string out;
    json::append_json_string(out, s);
    return out;
}
}  // namespace

std::string CommandsError::display() const {
    switch (kind_) {
        case Kind::BrokenChannel: return "No GetCommands prompt received from server. Assuming channel is broken.";
        case Kind::NoControlPlaneClientAvailable:
            return text_ ? "No control plane client. " + *text_ : "No control plane client.";
        case Kind::EmptyCredentialsList: return "The list of requested credentials cannot be empty.";
        case Kind::UnexpectedNumberOfCredentials:
            return fmt::format(
                "Either no Access Policy was matched or the Access Policy failed to provide the requested "
                "credential. Requested {} credentials but received {}.",
                num_requested_, num_returned_);
        case Kind::GrpcTtlHeaderMissing: return "TTL missing from gRPC header of credentials response.";
        case Kind::PayloadParseFailure: return "Failed to parse JSON: " + text_.value_or("");
        case Kind::GrpcResponseError:
            return "Korvel: Internal error occurred. gRPC status " + text_.value_or("") + ".";
    }
    return {};
}

std::string CommandsError::debug_form() const {
    switch (kind_) {
        case Kind::BrokenChannel: return "BrokenChannel";
        case Kind::NoControlPlaneClientAvailable:
            return text_ ? "NoControlPlaneClientAvailable(Some(" + quoted(*text_) + "))"
                         : "NoControlPlaneClientAvailable(None)";
        case Kind::EmptyCredentialsList: return "EmptyCredentialsList";
        case Kind::UnexpectedNumberOfCredentials:
            return fmt::format("UnexpectedNumberOfCredentials {{ num_requested: {}, num_returned: {} }}",
                               num_requested_, num_returned_);
        case Kind::GrpcTtlHeaderMissing: return "GrpcTtlHeaderMissing";
        case Kind::PayloadParseFailure: return "PayloadParseFailure(" + quoted(text_.value_or("")) + ")";
        case Kind::GrpcResponseError: return "GrpcResponseError(" + quoted(text_.value_or("")) + ")";
    }
    return {};
}

CommandsError CommandsError::with_context(const std::string& context) && {
    if (kind_ != Kind::NoControlPlaneClientAvailable) return std::move(*this);
    text_ = text_ ? context + " " + *text_ : context;
    return std::move(*this);
}

}  // namespace velder::controlplane
