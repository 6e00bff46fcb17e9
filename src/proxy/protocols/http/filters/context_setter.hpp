#pragma once
// Copies the request's time, URI, version, method and headers into the context.

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class ContextSetter final : public HttpFilter {
public:
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
