#include "proxy/resolution/directive_resolution_error.hpp"

#include "json/debug.hpp"

namespace velder::proxy {

const char* directive_resolution_error_kind_name(DirectiveResolutionError::Kind kind) noexcept {
    switch (kind) {
        case DirectiveResolutionError::Kind::CannotGetDirective: return "CannotGetDirective";
        case DirectiveResolutionError::Kind::CannotParseDirective: return "CannotParseDirective";
        case DirectiveResolutionError::Kind::CannotGetCredential: return "CannotGetCredential";
        case DirectiveResolutionError::Kind::DirectiveHostMismatch: return "DirectiveHostMismatch";
    }
    return "CannotGetDirective";
}

std::string DirectiveResolutionError::debug_form() const {
    std::string out;
    json::DebugWriter w(out);
    w.begin_tuple(directive_resolution_error_kind_name(kind_));
    w.item();
    w.quoted(message_);
    w.end_tuple();
    return out;
}

}  // namespace velder::proxy
