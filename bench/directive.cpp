// Cost of the directive work on every proxied request: reading a typical
// directive from the control plane's text (an HTTP target with header, query
// and body filters and one zarv function), copying it out of the cache, and
// writing the directive request's JSON text.
#include <benchmark/benchmark.h>

#include <string>

#include "directive/directive.hpp"
#include "directive/directive_request.hpp"

namespace {

using namespace velder::directive;

const std::string kTypicalDirective = R"({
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
                        "host": "api.example.com", "port": 443, "tls": true},
    "action": "forward",
    "filters": {"inject": {"http": {
      "headers": [{"action": "replace", "Authorization": "Bearer $PROXY_TOKEN"}],
      "queryParameters": [{"action": "replace", "api_key": "$API_KEY"}],
      "contentType": "application/json",
      "body": [{"path": "data.LOGIN_NAME", "value": "$USERNAME", "action": "replace"},
               {"path": "data.PASSWORD", "value": "$PASSWORD", "action": "replace"}],
      "match": {"type": "path", "value": "/login"}
    }}}
  },
  "zarvFunctions": [{"type": "credential", "data": {
    "httpRequest": {"method": "POST", "host": "auth.example.com", "port": 443, "path": "/oauth/token",
                    "tls": true, "timeoutConnect": 5, "timeout": 30,
                    "headers": [{"Content-Type": "application/x-www-form-urlencoded"}],
                    "queryParams": [{"grant_type": "client_credentials"}]},
    "responseQuery": []
  }}]
})";

void BM_ParseTypicalDirective(benchmark::State& state) {
    for (auto _ : state) {
        auto d = parse_velder_directive(kTypicalDirective);
        if (!d) state.SkipWithError(d.error().text().c_str());
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTypicalDirective.size()));
}
BENCHMARK(BM_ParseTypicalDirective);

void BM_CloneTypicalDirective(benchmark::State& state) {
    const auto d = parse_velder_directive(kTypicalDirective);
    if (!d) {
        state.SkipWithError(d.error().text().c_str());
        return;
    }
    for (auto _ : state) {
        auto copy = clone_velder_directive(*d);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CloneTypicalDirective);

velder::net::SocketAddress source(const char* ip) { return {*velder::net::parse_ip_text(ip), 50000}; }

void BM_DirectiveRequestJson(benchmark::State& state, const char* ip) {
    const auto request = new_directive_request(source(ip), "api.example.com", 443, "TCP", 8000);
    for (auto _ : state) {
        auto text = directive_request_to_json(request);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK_CAPTURE(BM_DirectiveRequestJson, ipv4, "10.0.3.17");
BENCHMARK_CAPTURE(BM_DirectiveRequestJson, ipv6, "2001:db8::8a2e:370:7334");

}  // namespace
