#pragma once
// Answers 403 when the destination is one of the agent's own listeners.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/ip.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/resolution/server_dns_forward_lookup.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class LoopBlocker final : public HttpFilter {
public:
    // `is_own_listener` defaults to the process-wide test.
    explicit LoopBlocker(std::shared_ptr<DnsForwardLookup> dns,
                         OwnListenerCheck is_own_listener = [](const net::SocketAddress& a) {
                             return is_own_listener_address(a);
                         })
        : dns_(std::move(dns)), is_own_listener_(std::move(is_own_listener)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
    // Done at once unless the destination is a name to look up.
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    // Answers 403 when `address` is one of the agent's own listeners.
    void refuse_own(const net::SocketAddress& address, HttpFilterContext& context, WorkloadMessage& message) const;

    std::shared_ptr<DnsForwardLookup> dns_;
    OwnListenerCheck is_own_listener_;
};

}  // namespace velder::proxy
