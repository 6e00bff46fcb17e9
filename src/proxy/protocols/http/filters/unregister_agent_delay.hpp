#pragma once
// Holds the request back while the agent is not yet registered.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/resolution/unregistered_agent_delay.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class UnregisterAgentDelay final : public HttpFilter {
public:
    explicit UnregisterAgentDelay(std::shared_ptr<UnregisteredAgentHandling> handling) : handling_(std::move(handling)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    std::shared_ptr<UnregisteredAgentHandling> handling_;
};

}  // namespace velder::proxy
