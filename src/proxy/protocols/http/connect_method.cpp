#include "proxy/protocols/http/connect_method.hpp"

#include <charconv>
#include <utility>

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
    // A host is visible ASCII: other bytes would reach the resolver, the
    // logs and the events as they came.
    for (const char c : authority) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
    }
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) return std::nullopt;
    std::string_view host = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
    } else if (host.find(':') != std::string_view::npos || host.find_first_of("/@ ") != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace velder::proxy
