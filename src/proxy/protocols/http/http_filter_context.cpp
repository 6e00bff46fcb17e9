#include "proxy/protocols/http/http_filter_context.hpp"

namespace velder::proxy {

std::string_view proxy_mode_text(ProxyMode mode) noexcept {
    return mode == ProxyMode::Transparent ? "Transparent" : "Explicit";
}

std::string debug_form(const ConnectionTimeout& timeout) {
    return "ConnectionTimeout { secs: " + std::to_string(timeout.secs) + " }";
}

}  // namespace velder::proxy
