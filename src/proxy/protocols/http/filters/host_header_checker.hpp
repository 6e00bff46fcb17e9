#pragma once
// Reads the request's authority once, strictly (parse_host_header), and
// keeps it in the context for the directive, the destination and the
// tunnel check. Answers 400 to a request without a usable Host: none, more
// than one, one that is not exactly host and optional port, or one that
// names another server (name or port) than the target's authority
// (absolute form, HTTP/2 :authority). A Host that agrees is rewritten to
// the authority, which the next hop then reads. Inside a decrypted tunnel,
// 421 to a Host naming another host or port than the tunnel's.

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class HostHeaderChecker final : public ImmediateHttpFilter {
public:
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
