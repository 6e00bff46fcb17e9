#pragma once
// The directive request: one connection of a client workload to a target, as
// the agent asks the control plane for its directive. Its compact JSON text
// is also the base of the directive cache key, so every writer produces the
// same bytes:
// {"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":50000,
//  "targetHost":"backend","targetPort":443,"transportProtocol":"TCP"},"version":"1.0.0"}
#include <cstdint>
#include <optional>
#include <string>

#include "json/writer.hpp"
#include "net/ip.hpp"

namespace velder::directive {

struct ConnectionInfo {
    std::uint16_t proxy_port = 0;
    net::IpAddress source_ip;
    std::uint16_t source_port = 0;
    std::string target_host;  // as the workload named it, case kept
    std::uint16_t target_port = 0;
    std::string transport_protocol;
    bool operator==(const ConnectionInfo&) const = default;
};

struct DirectiveRequest {
    ConnectionInfo connection_info;
    std::string version;  // always "1.0.0"
    bool operator==(const DirectiveRequest&) const = default;
};

inline constexpr const char* kDirectiveRequestVersion = "1.0.0";

// Takes the address and port of `source` (an IPv6 scope id or flow label is
// not part of net::SocketAddress, so none survives).
DirectiveRequest new_directive_request(const net::SocketAddress& source, std::string target_host,
                                       std::uint16_t target_port, std::string transport_protocol,
                                       std::uint16_t proxy_port);

// The JSON text through a caller's writer.
void serialize_connection_info(const ConnectionInfo& info, json::Writer& w);
void serialize_directive_request(const DirectiveRequest& request, json::Writer& w);

// The same JSON text, written straight from the fields.
std::string directive_request_to_json(const DirectiveRequest& request);
void append_directive_request_json(std::string& out, const DirectiveRequest& request);

// The display form: exactly the JSON text.
std::string fmt_directive_request(const DirectiveRequest& request);

DirectiveRequest clone_directive_request(const DirectiveRequest& request);
std::optional<DirectiveRequest> clone_directive_request(const std::optional<DirectiveRequest>& request);

// DirectiveRequest { connection_info: ConnectionInfo { proxy_port: 8000, ... }, version: "1.0.0" }
std::string debug_text(const DirectiveRequest& request);

}  // namespace velder::directive
