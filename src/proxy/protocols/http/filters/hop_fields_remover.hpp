#pragma once
// Drops the fields the workload meant for this hop only. It runs once the
// filters that read the request as received (the data collector) are done
// and before any injection, so that none of the workload's hop fields is
// forwarded or signed while a field a directive injects goes on whatever
// its name.
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class HopFieldsRemover final : public ImmediateHttpFilter {
public:
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
