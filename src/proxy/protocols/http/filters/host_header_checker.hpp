#pragma once
// Answers 400 to a request without a usable Host: none, more than one, or
// one that names another server (name or port) than the target's authority
// (absolute form, HTTP/2 :authority). A Host that agrees is rewritten to
// the authority, which the next hop then reads. Inside a decrypted tunnel,
// 421 to a Host other than the tunnel's.

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class HostHeaderChecker final : public ImmediateHttpFilter {
public:
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
