#pragma once
// Sends the request to the server workload and stores its response, or
// answers 504.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/http_filter.hpp"
#include "proxy/protocols/http/request_sender.hpp"

namespace velder::proxy {

class ConnectToServer final : public HttpFilter {
public:
    ConnectToServer() : sender_(new_request_sender()) {}
    explicit ConnectToServer(std::shared_ptr<RequestSender> sender) : sender_(std::move(sender)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    // The filter with its debug lines; the context and message belong to the
    // awaiting request, which outlives the call.
    boost::asio::awaitable<void> logged_filter(HttpFilterContext& context, WorkloadMessage& message);

    std::shared_ptr<RequestSender> sender_;
};

}  // namespace velder::proxy
