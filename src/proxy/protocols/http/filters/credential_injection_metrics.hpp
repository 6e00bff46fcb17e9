#pragma once
// Counts the request's credential injection as a success or a failure.

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class CredentialInjectionMetrics final : public HttpFilter {
public:
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
