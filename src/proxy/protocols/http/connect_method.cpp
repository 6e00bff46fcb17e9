#include "proxy/protocols/http/connect_method.hpp"

#include <utility>

#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

http::Response empty_response(std::uint16_t status) {
    http::Response r;
    r.head.status = status;
    r.body = http::Body::from(std::string());
    return r;
}

class ProductionConnectMethodHandling final : public ConnectMethodHandling {
public:
    boost::asio::awaitable<http::Response> handle_connect_method(http::Request request, TunnelSpawner spawner,
                                                                 net::SocketAddress client_addr,
                                                                 std::optional<std::string> target_authority,
                                                                 ProxyMode proxy_mode) override {
        auto target = target_authority ? connect_target(*target_authority) : std::nullopt;
        if (!target) co_return empty_response(400);
        TunnelRequest tunnel{std::move(*target_authority), client_addr, target->second};
        spawner(std::move(request.head), std::move(tunnel), proxy_mode);
        http::Response ok;
        ok.head.status = 200;
        co_return ok;
    }
};

}  // namespace

void PendingUpgrade::complete(tl::expected<net::BoxedStream, std::string> outcome) {
    if (outcome_) return;
    outcome_ = std::move(outcome);
    done_.notify_one();
}

boost::asio::awaitable<tl::expected<net::BoxedStream, std::string>> PendingUpgrade::wait() {
    if (!outcome_) co_await done_.notified();
    co_return std::move(*outcome_);
}

std::shared_ptr<ConnectMethodHandling> new_connect_method_handling() {
    return std::make_shared<ProductionConnectMethodHandling>();
}

std::optional<std::pair<std::string, std::uint16_t>> connect_target(std::string_view authority) {
    // The strict reading every other authority gets: the tunnel's host and
    // port, its directive and the Host check inside it all read it the same.
    auto parsed = parse_host_header(authority);
    if (!parsed || !parsed->port) return std::nullopt;
    return std::pair{std::move(parsed->host), *parsed->port};
}

}  // namespace velder::proxy
