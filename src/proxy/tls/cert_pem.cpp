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

// Walks the PEM blocks of `text` in order: `on_block(label, body, block)`
// for each complete block (the base64 body with line breaks removed, and the
// block's own lines from BEGIN to END); an unfinished block is an error.
template <class OnBlock>
tl::expected<void, std::string> for_each_pem_block(std::string_view text, OnBlock on_block) {
    std::optional<std::string> label;  // inside a block
    std::string body;
    const char* block_start = nullptr;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

        if (!label) {
            if (auto l = begin_label(line)) {
                label = std::string(*l);
                body.clear();
                block_start = line.data();
            }
            continue;
        }
        if (line == "-----END " + *label + "-----") {
            const std::string_view block(block_start,
                                         static_cast<std::size_t>(line.data() + line.size() - block_start));
            if (auto done = on_block(*label, body, block); !done) return done;
            label.reset();
            continue;
        }
        body += line;
    }
    if (label) return tl::make_unexpected("PEM section end \"-----END " + *label + "-----\" missing");
    return {};
}

}  // namespace

tl::expected<std::vector<DerBytes>, std::string> parse_pem_certificates(std::string_view text) {
    std::vector<DerBytes> certs;
    const auto take = [&certs](const std::string& label, const std::string& body,
                               std::string_view) -> tl::expected<void, std::string> {
        auto der = net::base64_decode(body);
        if (!der) {
            return tl::make_unexpected("PEM base64 decode error in " + label + " section: " + der.error().message());
        }
        if (label == "CERTIFICATE") certs.emplace_back(der->begin(), der->end());
        return {};
    };
    auto walked = for_each_pem_block(text, take);
    if (!walked) return tl::make_unexpected(std::move(walked.error()));
    return certs;
}

std::string pem_certificate_blocks(std::string_view text) {
    std::string out;
    const auto show = [&out](const std::string& label, const std::string& body,
                             std::string_view block) -> tl::expected<void, std::string> {
        // A block whose body is not base64 may wrap other blocks (a key).
        if (label != "CERTIFICATE" || !net::base64_decode(body)) return {};
        if (!out.empty()) out += '\n';
        out += block;
        return {};
    };
    // An unfinished block ends the walk: the blocks before it are still shown.
    (void)for_each_pem_block(text, show);
    return out;
}

}  // namespace velder::proxy
