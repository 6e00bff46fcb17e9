#include "tls/openssl.hpp"

#include <openssl/err.h>

namespace velder::tls {

std::string last_error_reason(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

std::string last_error_string(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string take_error_reasons(std::string_view fallback) {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        if (!out.empty()) out += ", ";
        out += reason != nullptr ? reason : "unknown TLS error";
    }
    return out.empty() ? std::string(fallback) : out;
}

std::string take_error_strings(std::string_view fallback) {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!out.empty()) out += ", ";
        out += buffer;
    }
    return out.empty() ? std::string(fallback) : out;
}

X509Ptr parse_der_certificate(std::span<const std::uint8_t> der) {
    const unsigned char* start = der.data();
    const unsigned char* p = start;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != start + der.size()) cert.reset();
    return cert;
}

}  // namespace velder::tls
