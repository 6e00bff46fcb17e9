#pragma once
// Answers 403 when the destination is one of the agent's own listeners.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/server_dns_forward_lookup.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class LoopBlocker final : public HttpFilter {
public:
    explicit LoopBlocker(std::shared_ptr<DnsForwardLookup> dns) : dns_(std::move(dns)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    std::shared_ptr<DnsForwardLookup> dns_;
};

}  // namespace velder::proxy
