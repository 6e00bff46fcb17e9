#include "support/fake_control_plane/grpc_reply.hpp"

#include <stdexcept>

namespace velder::fakecp {

namespace {

constexpr std::pair<Rpc, std::string_view> kPaths[] = {
    {Rpc::GetCommands, "/korvel.ZarvCommander/GetCommands"},
    {Rpc::GetConfiguration, "/korvel.ZarvCommander/GetConfiguration"},
    {Rpc::GetPolicy, "/korvel.ZarvCommander/GetPolicy"},
    {Rpc::GetCredentials, "/korvel.ZarvCommander/GetCredentials"},
    {Rpc::GetCertificate, "/korvel.ZarvCommander/GetCertificate"},
    {Rpc::ReportEvents, "/korvel.ZarvCommander/ReportEvents"},
};

std::size_t varint_size(std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

}  // namespace

std::string_view method_path(Rpc rpc) {
    for (const auto& [r, p] : kPaths)
        if (r == rpc) return p;
    return {};
}

std::optional<Rpc> rpc_from_path(std::string_view path) {
    for (const auto& [r, p] : kPaths)
        if (p == path) return r;
    return std::nullopt;
}

GrpcReply GrpcReply::message(const google::protobuf::MessageLite& m) { return raw(m.SerializeAsString()); }

GrpcReply GrpcReply::raw(std::string bytes) {
    GrpcReply r;
    r.messages.push_back(std::move(bytes));
    return r;
}

GrpcReply GrpcReply::status(grpc::StatusCode code, std::string message) {
    GrpcReply r;
    r.code = code;
    r.status_message = std::move(message);
    return r;
}

GrpcReply GrpcReply::no_message() { return GrpcReply{}; }

GrpcReply GrpcReply::open_stream() {
    GrpcReply r;
    r.send_head = true;
    r.keep_open = true;
    return r;
}

GrpcReply& GrpcReply::then(const google::protobuf::MessageLite& m) { return then_raw(m.SerializeAsString()); }

GrpcReply& GrpcReply::then_raw(std::string bytes) {
    messages.push_back(std::move(bytes));
    return *this;
}

GrpcReply& GrpcReply::header(std::string key, std::string value) {
    headers.emplace_back(std::move(key), std::move(value));
    return *this;
}

GrpcReply& GrpcReply::trailer(std::string key, std::string value) {
    trailers.emplace_back(std::move(key), std::move(value));
    return *this;
}

GrpcReply& GrpcReply::head_first() {
    send_head = true;
    return *this;
}

GrpcReply& GrpcReply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

GrpcReply& GrpcReply::ending(grpc::StatusCode c, std::string message) {
    code = c;
    status_message = std::move(message);
    return *this;
}

std::optional<std::string> GrpcCall::metadata_value(std::string_view key) const {
    for (const auto& [k, v] : metadata)
        if (k == key) return v;
    return std::nullopt;
}

std::optional<std::string> GrpcCall::bearer_token() const {
    auto value = metadata_value("authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (!value || value->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return value->substr(prefix.size());
}

std::string text_message_of_size(std::size_t total) {
    if (total < 2) throw std::invalid_argument("a text message takes at least 2 bytes");
    // total = 1 (key) + varint(len) + len; find the len that fits.
    std::size_t len = total - 2;
    while (len > 0 && 1 + varint_size(len) + len > total) --len;
    if (1 + varint_size(len) + len != total) throw std::invalid_argument("no text length fits this size");
    std::string out;
    out += '\x0A';
    for (std::size_t v = len;;) {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out += static_cast<char>(b);
        if (!v) break;
    }
    out.append(len, 'x');
    return out;
}

}  // namespace velder::fakecp
