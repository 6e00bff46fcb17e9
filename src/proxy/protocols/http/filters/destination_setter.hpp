#pragma once
// Rewrites the request URI into absolute form toward the server workload:
// the request's origin, or the port and scheme of the directive's service
// endpoint; the context keeps it as the destination. Authority-form and
// asterisk-form targets are answered 400.
#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/protocols/http/filters/request_uri.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class DestinationSetter final : public ImmediateHttpFilter {
public:
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
