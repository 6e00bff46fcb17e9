#pragma once
// What the serving code refuses before any filter sees a request, and the
// fields a hop keeps to itself.
#include <optional>
#include <string>

#include "http/fields.hpp"
#include "http/message.hpp"

namespace velder::proxy {

// Why a request head's framing or fields cannot be trusted (the answer is
// 400 and the connection closes), or none. Ambiguous framing is how requests
// get smuggled past a proxy: Content-Length with Transfer-Encoding, a
// Transfer-Encoding not ending in chunked, differing Content-Length values,
// control bytes in a field.
std::optional<std::string> request_framing_fault(const http::RequestHead& head);

// Removes the fields meant for this hop only: Connection and every field it
// names, Keep-Alive, Proxy-Connection, TE, Upgrade, Expect and
// Proxy-Authorization (the proxy's own credentials). Content-Length and
// Transfer-Encoding stay for the codec, which replaces them by the framing
// of what it sends.
void remove_hop_by_hop_fields(http::HeaderList& headers);

// The request asks for "100-continue".
bool expects_continue(const http::HeaderList& headers);

}  // namespace velder::proxy
