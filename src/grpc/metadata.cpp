#include "grpc/metadata.hpp"

#include <algorithm>
#include <array>

#include "grpc/text_escape.hpp"
#include "net/base64.hpp"

namespace velder::grpc {

namespace {

std::string lower(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_sensitive(std::string_view name) noexcept {
    return name == "authorization" || name == "proxy-authorization" || name == "cookie" || name == "set-cookie";
}

}  // namespace

Metadata::Metadata(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) append(e.first, e.second);
}

void Metadata::append(std::string_view name, std::string value) { entries_.emplace_back(lower(name), std::move(value)); }

void Metadata::set(std::string_view name, std::string value) {
    remove(name);
    append(name, std::move(value));
}

void Metadata::remove(std::string_view name) {
    const std::string key = lower(name);
    std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

void Metadata::extend(const Metadata& other) {
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

std::optional<std::string_view> Metadata::get(std::string_view name) const {
    const std::string key = lower(name);
    for (const auto& e : entries_)
        if (e.first == key) return std::string_view(e.second);
    return std::nullopt;
}

std::vector<std::string_view> Metadata::get_all(std::string_view name) const {
    const std::string key = lower(name);
    std::vector<std::string_view> out;
    for (const auto& e : entries_)
        if (e.first == key) out.emplace_back(e.second);
    return out;
}

std::string Metadata::debug_form() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : entries_) {
        if (!first) out += ", ";
        first = false;
        out += quote_escaped(name);
        out += ": ";
        if (is_sensitive(name)) {
            out += "\"***REDACTED***\"";
        } else if (is_binary_name(name)) {
            out += "<" + std::to_string(value.size()) + " bytes>";
        } else {
            out += quote_escaped(value);
        }
    }
    out += "}";
    return out;
}

bool is_reserved_request_name(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 9> kReserved = {
        "te", "content-type", "user-agent", "host", "connection", "keep-alive", "proxy-connection",
        "transfer-encoding", "upgrade"};
    if (name.empty() || name.front() == ':') return true;
    if (name.starts_with("grpc-")) return true;
    return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

bool is_protocol_response_name(std::string_view name) noexcept {
    return name.empty() || name.front() == ':' || name == "content-type" || name == "grpc-status" ||
           name == "grpc-message" || name == "grpc-status-details-bin" || name == "grpc-encoding" ||
           name == "grpc-accept-encoding";
}

bool is_binary_name(std::string_view name) noexcept { return name.ends_with("-bin"); }

std::string encode_binary_value(std::string_view bytes) {
    return net::base64_encode(bytes, net::Base64Variant::StandardNoPad);
}

std::optional<std::string> decode_binary_value(std::string_view text) {
    if (auto padded = net::base64_decode(text, net::Base64Variant::Standard)) return std::move(*padded);
    if (auto bare = net::base64_decode(text, net::Base64Variant::StandardNoPad)) return std::move(*bare);
    return std::nullopt;
}

Metadata response_metadata(const Metadata& fields) {
    Metadata out;
    for (const auto& [name, value] : fields.entries()) {
        if (is_protocol_response_name(name)) continue;
        if (is_binary_name(name)) {
            auto bytes = decode_binary_value(value);
            out.append(name, bytes ? std::move(*bytes) : value);
        } else {
            out.append(name, value);
        }
    }
    return out;
}

bool is_valid_metadata_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
    });
}

bool is_valid_metadata_text(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace velder::grpc
