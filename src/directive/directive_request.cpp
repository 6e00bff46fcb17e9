#include "directive/directive_request.hpp"

#include <charconv>

#include "json/debug.hpp"

namespace velder::directive {
namespace {

void append_port(std::string& out, std::uint16_t port) {
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, port);
    out.append(buf, r.ptr);
}

}  // namespace

DirectiveRequest new_directive_request(const net::SocketAddress& source, std::string target_host,
                                       std::uint16_t target_port, std::string transport_protocol,
                                       std::uint16_t proxy_port) {
    return DirectiveRequest{
        ConnectionInfo{proxy_port, source.ip, source.port, std::move(target_host), target_port,
                       std::move(transport_protocol)},
        kDirectiveRequestVersion,
    };
}

void serialize_connection_info(const ConnectionInfo& info, json::Writer& w) {
    w.begin_object();
    w.key("proxyPort");
    w.number(static_cast<std::uint64_t>(info.proxy_port));
    w.key("sourceIP");
    w.string(net::format_ip(info.source_ip));
    w.key("sourcePort");
    w.number(static_cast<std::uint64_t>(info.source_port));
    w.key("targetHost");
    w.string(info.target_host);
    w.key("targetPort");
    w.number(static_cast<std::uint64_t>(info.target_port));
    w.key("transportProtocol");
    w.string(info.transport_protocol);
    w.end_object();
}

void serialize_directive_request(const DirectiveRequest& request, json::Writer& w) {
    w.begin_object();
    w.key("network");
    serialize_connection_info(request.connection_info, w);
    w.key("version");
    w.string(request.version);
    w.end_object();
}

void append_directive_request_json(std::string& out, const DirectiveRequest& request) {
    const ConnectionInfo& c = request.connection_info;
    out += R"({"network":{"proxyPort":)";
    append_port(out, c.proxy_port);
    out += R"(,"sourceIP":")";
    out += net::format_ip(c.source_ip);
    out += R"(","sourcePort":)";
    append_port(out, c.source_port);
    out += R"(,"targetHost":)";
    json::append_json_string(out, c.target_host);
    out += R"(,"targetPort":)";
    append_port(out, c.target_port);
    out += R"(,"transportProtocol":)";
    json::append_json_string(out, c.transport_protocol);
    out += R"(},"version":)";
    json::append_json_string(out, request.version);
    out += '}';
}

std::string directive_request_to_json(const DirectiveRequest& request) {
    std::string out;
    out.reserve(128);
    append_directive_request_json(out, request);
    return out;
}

std::string fmt_directive_request(const DirectiveRequest& request) { return directive_request_to_json(request); }

DirectiveRequest clone_directive_request(const DirectiveRequest& request) { return request; }

std::optional<DirectiveRequest> clone_directive_request(const std::optional<DirectiveRequest>& request) {
    return request;
}

std::string debug_text(const DirectiveRequest& request) {
    const ConnectionInfo& c = request.connection_info;
    std::string out;
    json::DebugWriter d(out);
    d.begin_struct("DirectiveRequest");
    d.field("connection_info");
    d.begin_struct("ConnectionInfo");
    d.field("proxy_port");
    d.number(static_cast<std::uint64_t>(c.proxy_port));
    d.field("source_ip");
    d.raw(net::format_ip(c.source_ip));
    d.field("source_port");
    d.number(static_cast<std::uint64_t>(c.source_port));
    d.field("target_host");
    d.quoted(c.target_host);
    d.field("target_port");
    d.number(static_cast<std::uint64_t>(c.target_port));
    d.field("transport_protocol");
    d.quoted(c.transport_protocol);
    d.end_struct();
    d.field("version");
    d.quoted(request.version);
    d.end_struct();
    return out;
}

}  // namespace velder::directive
