#pragma once
// Reads the request's authority once, strictly (parse_host_header), checks
// it, and decides the request's origin (decide_origin) from it: the
// context keeps that for the directive, the destination and the
// credentials' check. Answers 400 to a request without a usable Host: none,
// more than one, one that is not exactly host and optional port, or one
// that names another server (name or port) than the target's authority
// (absolute form, HTTP/2 :authority); to a scheme other than http and
// https; and to CONNECT (only a tunnel's requests meet the filters with
// it). A Host that agrees is rewritten to the authority, which the next
// hop then reads. Inside a decrypted tunnel, 421 to a Host naming another
// host (a trailing dot aside) or port than the tunnel's.

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class HostHeaderChecker final : public ImmediateHttpFilter {
public:
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
