// Cost of one access event's text: every proxied request and response
// reports one (logged, queued and sent), with the request and response
// details the HTTP filters add.
#include <benchmark/benchmark.h>

#include <string>

#include "controlplane/access_event.hpp"
#include "proxy/protocols/http/filters/event_builder.hpp"
#include "sample_access_event.hpp"

namespace {

using namespace velder;

void BM_AccessEventText(benchmark::State& state) {
    const auto event = bench::sample_access_event();
    for (auto _ : state) {
        auto text = controlplane::access_event_text(event);
        benchmark::DoNotOptimize(text);
    }
}

// What the event filters do for one proxied exchange: the request's and the
// response's events written as text straight from the context.
void BM_HttpExchangeEvents(benchmark::State& state) {
    proxy::HttpFilterContext c;
    c.client_addr = net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 51544};
    c.proxy_port = 3110;
    c.protocol = proxy::ConnectionProtocol::Http;
    c.connection_id = "6f1c2b9e-5a4d-4c3b-9e8f-0a1b2c3d4e5f";
    c.target_authority = "127.0.0.1:8081";
    c.server_workload_addr = net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 8081};
    c.timestamp = "2026-12-14T21:00:00.123Z";
    c.method = "GET";
    c.version = "HTTP/1.1";
    c.uri = "http://127.0.0.1:8081/small";
    c.headers = {{"host", "127.0.0.1:8081"}, {"user-agent", "h2load nghttp2/1.52.0"}, {"accept", "*/*"}};
    http::Response r;
    r.head.status = 200;
    r.head.headers = {{"Server", "nginx/1.22.1"},
                      {"Date", "Mon, 14 Dec 2026 21:00:00 GMT"},
                      {"Content-Type", "text/plain"},
                      {"Content-Length", "100"},
                      {"Connection", "keep-alive"}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto request = proxy::request_event_text(c);
        auto response = proxy::response_event_text(c, r);
        bytes = request.size() + response.size();
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(response);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_AccessEventText);
BENCHMARK(BM_HttpExchangeEvents);
