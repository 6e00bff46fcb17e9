#pragma once
// Builds the access event of the current message.

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class EventBuilder final : public HttpFilter {
public:
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
