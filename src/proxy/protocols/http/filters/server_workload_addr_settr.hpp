#pragma once
// Records the address of the server workload that answered.

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class ServerWorkloadAddrSettr final : public HttpFilter {
public:
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
