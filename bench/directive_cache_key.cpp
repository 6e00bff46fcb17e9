// Cost of the directive cache key on every proxied request: the request JSON,
// the joined key text and its SHA-256 as upper-case hex. Assessment texts of
// typical size (a host with two interfaces; an agent on a plain VM).
#include <benchmark/benchmark.h>

#include <string>

#include "caching/directive_cache.hpp"
#include "directive/directive_request.hpp"

namespace {

using namespace velder;

const std::string kAgent =
    R"({"velder_version":"1.25.3544","aws":null,"azure":null,"k8s":null,)"
    R"("os":{"environment":{"KORVEL_CLIENT_WORKLOAD_ID":"wl-0123456789","KORVEL_RESOURCE_SET_ID":"rs-42"}},)"
    R"("korvelZarv":{"kerberos":null},"github":null,"gitlab":null,"gcp":null,"terraform":null,"oidc":null,)"
    R"("version":"1.0.0"})";
const std::string kWorkload =
    R"({"aws":null,"azure":null,"k8s":null,"host":{"hostname":"build-agent-07","machineId":)"
    R"("4c4c4544004d3510804bb4c04f4d4e32","systemSerialNumber":"VMware-56 4d 12 9c",)"
    R"("networkInterfaces":[{"name":"eth0","macAddress":"00:15:5d:01:02:03","ipv4Addresses":["10.1.2.3"],)"
    R"("ipv6Addresses":["fe80::215:5dff:fe01:203"]},{"name":"lo","macAddress":"00:00:00:00:00:00",)"
    R"("ipv4Addresses":["127.0.0.1"],"ipv6Addresses":["::1"]}]}})";

directive::DirectiveRequest bench_request() {
    return directive::new_directive_request({net::Ipv4Address{10, 1, 2, 3}, 51544}, "api.payments.example.com", 443,
                                            "TCP", 8000);
}

void BM_DirectiveCacheKey(benchmark::State& state) {
    const auto request = bench_request();
    const caching::AssessmentTexts assessments{kAgent, kWorkload};
    for (auto _ : state) {
        auto key = caching::directive_cache_key(request, assessments);
        benchmark::DoNotOptimize(key);
    }
}

void BM_DirectiveCacheKeyNoWorkload(benchmark::State& state) {
    const auto request = bench_request();
    const caching::AssessmentTexts assessments{kAgent, std::nullopt};
    for (auto _ : state) {
        auto key = caching::directive_cache_key(request, assessments);
        benchmark::DoNotOptimize(key);
    }
}

}  // namespace

BENCHMARK(BM_DirectiveCacheKey);
BENCHMARK(BM_DirectiveCacheKeyNoWorkload);
