#pragma once
// Rewrites the request URI into absolute form toward the server workload.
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

// The URI's explicit port, else 80 for http and 443 for https; any other
// scheme gets 80 and a warning.
std::uint16_t default_port_for_uri(const RequestUri& uri, std::string_view scheme);
// The same for a URI whose explicit port is `explicit_port`.
std::uint16_t default_port(std::optional<std::uint16_t> explicit_port, std::string_view scheme);

}  // namespace velder::proxy
