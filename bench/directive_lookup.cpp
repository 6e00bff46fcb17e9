// The directive lookup of every proxied request with warm caches: the
// assessments come from the gatherer's cache (a stand-in gives the same
// records every time), the key is made from them and the request, and the
// directive cache answers with a copy of the directive.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "assessment/agent_assessment.hpp"
#include "caching/directive_cache.hpp"
#include "directive/directive.hpp"
#include "logging/logger.hpp"
#include "proxy/resolution/directive_resolution.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace velder;
namespace asio = boost::asio;

const std::string kDirective = R"({
  "version": "1.0.0",
  "id": "d86868a8-58de-4b52-b8c2-a68c2be906cf",
  "resourceSetId": "0f6e3b52-3e6a-4c55-9d3c-0e7b4f8b1a10",
  "issuedAt": "2021-12-17T18:08:56Z",
  "expirationTime": "2021-12-17T18:18:56Z",
  "clientWorkload": {"id": "53e710eb-e1b9-4cb0-a060-b917f43d91bb", "name": "my_client_workload"},
  "targetWorkload": {
    "id": "44753a8d-4423-476c-b3b8-a2472ac0ed65",
    "name": "my_server_workload",
    "serviceEndpoint": {"applicationProtocol": "HTTP", "transportProtocol": "TCP",
                        "host": "127.0.0.1", "port": 8081, "tls": false},
    "action": "forward",
    "filters": {"inject": {"http": {
      "headers": [{"action": "replace", "Authorization": "Bearer tok"}]
    }}}
  }
})";

assessment::Assessments warm_assessments() {
    assessment::Assessments a;
    a.agent_assessment = assessment::base_agent_assessment();
    return a;
}

void BM_DirectiveLookupWarm(benchmark::State& state) {
    logging::install_sink(nullptr);
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    auto parsed = directive::parse_velder_directive(kDirective);
    if (!parsed) {
        state.SkipWithError(parsed.error().text().c_str());
        return;
    }
    const auto fixed = warm_assessments();
    proxy::AssessmentGathering gather = [&fixed](types::AssessmentSettings,
                                                 net::SocketAddress) -> asio::awaitable<assessment::Assessments> {
        co_return fixed;
    };
    auto cache = caching::make_cache_handle<caching::DirectiveTtlCache>(std::make_unique<caching::DirectiveTtlMap>());
    auto request = [](std::uint16_t port) {
        return directive::new_directive_request(net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, port}, "127.0.0.1",
                                                8081, "TCP", 3110);
    };
    auto body = [&]() -> asio::awaitable<void> {
        co_await caching::cache_directive(cache, proxy::resolution_cache_key(request(1), fixed),
                                          directive::clone_velder_directive(*parsed), 3600);
        std::uint16_t port = 40000;
        for (auto _ : state) {
            auto next = request(port);
            ++port;  // every request from another source port, as on new connections
            auto r = co_await proxy::resolve_directive_for_target(std::move(next), nullptr, cache, gather);
            if (!r) state.SkipWithError("the warm cache missed");
            benchmark::DoNotOptimize(r);
        }
    };
    runtime::block_on(rt, body());
}

// The same lookup as the request filters make it with warm caches: without
// waiting, the assessments shared as one gathering hands them out.
void BM_DirectiveLookupWarmNow(benchmark::State& state) {
    logging::install_sink(nullptr);
    auto parsed = directive::parse_velder_directive(kDirective);
    if (!parsed) {
        state.SkipWithError(parsed.error().text().c_str());
        return;
    }
    const auto fixed = warm_assessments();
    auto cache = caching::make_cache_handle<caching::DirectiveTtlCache>(std::make_unique<caching::DirectiveTtlMap>());
    auto request = [](std::uint16_t port) {
        return directive::new_directive_request(net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, port}, "127.0.0.1",
                                                8081, "TCP", 3110);
    };
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    runtime::block_on(rt, caching::cache_directive(cache, proxy::resolution_cache_key(request(1), fixed),
                                                   directive::clone_velder_directive(*parsed), 3600));
    std::uint16_t port = 40000;
    for (auto _ : state) {
        auto next = request(port);
        ++port;
        auto assessments = proxy::share_assessments(fixed);
        auto r = proxy::resolve_directive_for_target_now(next, cache, assessments);
        if (!r || !*r) state.SkipWithError("the warm cache missed");
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(BM_DirectiveLookupWarm);
BENCHMARK(BM_DirectiveLookupWarmNow);
