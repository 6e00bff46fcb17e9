#pragma once
// Counts the request as an incoming connection (explicit proxying only).

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class ExplicitSteeringMetricsHandler final : public HttpFilter {
public:
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
