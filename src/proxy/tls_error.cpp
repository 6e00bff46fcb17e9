#include "proxy/tls_error.hpp"

#include <openssl/err.h>

namespace velder::proxy {

BoxedError boxed_error(std::string text) { return std::make_shared<types::TextError>(std::move(text)); }

std::string error_text(const BoxedError& error) { return error ? error->display() : std::string("unknown error"); }

std::string take_openssl_errors(std::string_view fallback) {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!out.empty()) out += ", ";
        out += buffer;
    }
    return out.empty() ? std::string(fallback) : out;
}

}  // namespace velder::proxy
