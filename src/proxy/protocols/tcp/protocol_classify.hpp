#pragma once
// Naming a protocol from the first bytes (at most 8) of one side of a
// connection. Pure functions over the bytes; the reading lives in
// protocol_identification.hpp.
#include <cstdint>
#include <optional>
#include <span>

#include "proxy/protocols/protocol_kinds.hpp"

namespace velder::proxy {

// What the workload sent first: an HTTP/1 request line (methods GET, POST,
// PUT, DELETE, HEAD, CONNECT, TRACE, PATCH followed by a blank), a
// PostgreSQL startup, SSL or cancel request (all eight bytes needed), or a
// Redis array header ("*" and a digit).
std::optional<IdentifiedProtocol> classify_client_bytes(std::span<const std::uint8_t> bytes) noexcept;

// What the server sent first: a MySQL handshake (sequence number 0, protocol
// version 10), seen in 5 to 8 bytes.
std::optional<IdentifiedProtocol> identify_mysql_greeting(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace velder::proxy
