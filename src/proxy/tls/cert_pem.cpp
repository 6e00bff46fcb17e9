#include "proxy/tls/cert_pem.hpp"

#include <optional>

#include "net/base64.hpp"

namespace velder::proxy {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// "-----BEGIN LABEL-----" gives LABEL.
std::optional<std::string_view> begin_label(std::string_view line) {
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size()) {
        return std::nullopt;
    }
    return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

}  // namespace

tl::expected<std::vector<DerBytes>, std::string> parse_pem_certificates(std::string_view text) {
    std::vector<DerBytes> certs;
    std::optional<std::string> label;  // inside a block
    std::string body;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

        if (!label) {
            if (auto l = begin_label(line)) {
                label = std::string(*l);
                body.clear();
            }
            continue;
        }
        if (line == "-----END " + *label + "-----") {
            auto der = net::base64_decode(body);
            if (!der) return tl::make_unexpected("PEM base64 decode error in " + *label + " section: " + der.error().message());
            if (*label == "CERTIFICATE") certs.emplace_back(der->begin(), der->end());
            label.reset();
            continue;
        }
        body += line;
    }
    if (label) return tl::make_unexpected("PEM section end \"-----END " + *label + "-----\" missing");
    return certs;
}

}  // namespace velder::proxy
