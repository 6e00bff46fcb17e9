// Cost of the filter chains of one proxied request: both chains are built
// for every request (24 filters); then the filters that need neither the
// network nor the control plane run over one exchange: the request chain's
// context, host and destination filters and its event, then the whole
// response chain with its event.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "caching/directive_cache.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/destination_setter.hpp"
#include "proxy/protocols/http/filters/event_builder.hpp"
#include "proxy/protocols/http/filters/event_sender.hpp"
#include "proxy/protocols/http/filters/host_header_checker.hpp"
#include "proxy/protocols/http/filters/http_reset_message_state.hpp"
#include "proxy/resolution/unregistered_agent_delay.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace velder;
namespace asio = boost::asio;

proxy::HttpFilterChains one_request_chains() {
    return proxy::build_http_filter_chains(3110, net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 51544},
                                           std::string("127.0.0.1:8081"), nullptr, nullptr,
                                           proxy::ConnectionProtocol::Http, proxy::new_unregistered_agent_handler(),
                                           "6f1c2b9e-5a4d-4c3b-9e8f-0a1b2c3d4e5f", std::nullopt,
                                           caching::directive_cache(true), proxy::ProxyMode::Explicit);
}

void BM_BuildFilterChains(benchmark::State& state) {
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    auto body = [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto chains = one_request_chains();
            benchmark::DoNotOptimize(chains);
        }
        co_return;
    };
    runtime::block_on(rt, body());
}

// Takes every event and keeps the last, so that its text is not optimised away.
class KeepLastEvent final : public proxy::EventQueuing {
public:
    asio::awaitable<void> queue_events(std::vector<std::string> events) override {
        if (!events.empty()) last = std::move(events.back());
        co_return;
    }
    asio::awaitable<void> queue_event(std::string event) override {
        last = std::move(event);
        co_return;
    }
    std::string last;
};

http::Request plain_request() {
    http::Request r;
    r.head.method = "GET";
    r.head.target = "http://127.0.0.1:8081/small?limit=10";
    r.head.headers = {{"Host", "127.0.0.1:8081"},
                      {"User-Agent", "wrk/4.2.0"},
                      {"Accept", "*/*"},
                      {"Proxy-Connection", "keep-alive"}};
    return r;
}

http::Response small_response() {
    http::Response r;
    r.head.status = 200;
    r.head.headers = {{"Server", "nginx/1.22.1"},
                      {"Date", "Mon, 14 Dec 2026 21:00:00 GMT"},
                      {"Content-Type", "application/octet-stream"},
                      {"Content-Length", "100"},
                      {"Set-Cookie", "session=abc"},
                      {"Connection", "keep-alive"}};
    r.body = http::Body::from(std::string(100, 'x'));
    return r;
}

void BM_RunFilterChains(benchmark::State& state) {
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    auto events = std::make_shared<KeepLastEvent>();
    auto body = [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto chains = proxy::build_http_filter_chains(
                3110, net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 51544}, std::nullopt, nullptr, events,
                proxy::ConnectionProtocol::Http, proxy::new_unregistered_agent_handler(),
                "6f1c2b9e-5a4d-4c3b-9e8f-0a1b2c3d4e5f", std::nullopt, caching::directive_cache(true),
                proxy::ProxyMode::Explicit);
            proxy::WorkloadMessage message;
            message.request = plain_request();
            proxy::FilterChain request_side;
            request_side.push_back(std::make_unique<proxy::HttpResetMessageState>());
            request_side.push_back(std::make_unique<proxy::ContextSetter>());
            request_side.push_back(std::make_unique<proxy::HostHeaderChecker>());
            request_side.push_back(std::make_unique<proxy::DestinationSetter>());
            request_side.push_back(std::make_unique<proxy::EventBuilder>());
            request_side.push_back(std::make_unique<proxy::EventSender>(events));
            for (auto& f : request_side) co_await f->filter(chains.context, message);
            message.request.reset();
            message.response = small_response();
            message.response_peer = net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 8081};
            co_await proxy::process_response(chains, message);
            benchmark::DoNotOptimize(events->last);
        }
    };
    runtime::block_on(rt, body());
}

}  // namespace

BENCHMARK(BM_BuildFilterChains);
BENCHMARK(BM_RunFilterChains);
