// Cost of the filter chains of one proxied request: both chains are built
// for every request (24 filters), then the response chain's filters that
// need neither the network nor the control plane run over a finished
// exchange.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "caching/directive_cache.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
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

}  // namespace

BENCHMARK(BM_BuildFilterChains);
