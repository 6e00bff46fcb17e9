#pragma once
// A request context with a directive, a scripted control plane and a private
// credentials cache, for the filters that inject credentials.
#include <memory>
#include <string>
#include <vector>

#include "caching/credentials_cache.hpp"
#include "credential_resolver/credential_resolver.hpp"
#include "directive/directive.hpp"
#include "http/message.hpp"
#include "proxy/protocols/http/http_filter_context.hpp"
#include "proxy/protocols/http/workload_message.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy::test {

inline credential_resolver::AssessmentGathering fixed_gathering() {
    return [](types::AssessmentSettings, net::SocketAddress) -> boost::asio::awaitable<assessment::Assessments> {
        assessment::Assessments a;
        a.agent_assessment.velder_version = "test";
        co_return a;
    };
}

// `target_json` is the directive's "targetWorkload" object.
inline directive::VelderDirective directive_with_target(const std::string& target_json) {
    auto d = directive::parse_velder_directive(
        R"({"version":"1.0.0","id":"d1","issuedAt":"t0","expirationTime":"t1","targetWorkload":)" + target_json + "}");
    if (!d) throw std::logic_error("test directive does not parse");
    return std::move(*d);
}

// A target whose inject part is `http_json` (the "http" member's value).
inline directive::VelderDirective http_inject_directive(const std::string& http_json) {
    return directive_with_target(R"({"action":"forward","filters":{"inject":{"http":)" + http_json + "}}}");
}

struct InjectionFixture {
    std::shared_ptr<testing::MockControlPlaneClient> cp = std::make_shared<testing::MockControlPlaneClient>();
    caching::CredentialsCacheHandle cache =
        caching::make_cache_handle<caching::CredentialsTtlMap>(std::make_unique<caching::CredentialsTtlMap>());
    HttpFilterContext context;
    WorkloadMessage message;

    explicit InjectionFixture(directive::VelderDirective d) {
        context.directive = std::make_shared<const directive::VelderDirective>(std::move(d));
        context.directive_request = directive::new_directive_request(
            net::SocketAddress{net::Ipv4Address{10, 0, 0, 7}, 40000}, "api.example.com", 443, "TCP", 8000);
        context.control_plane_client = cp;
        message.request.emplace();
        message.request->head.headers.append("Host", "api.example.com");
    }

    // The control plane hands out these credentials (any names asked).
    void credentials(std::vector<std::pair<std::string, std::string>> values) {
        cp->expect_get_credentials().will([values](std::string, std::string, std::string, std::string,
                                                   std::vector<std::string> names,
                                                   controlplane::CollectedDataList) -> testing::CredentialsOutcome {
            controlplane::CredentialsResult r;
            for (const auto& n : names)
                for (const auto& [k, v] : values)
                    if (k == n) r.credentials.push_back({k, v, false});
            r.ttl_secs = 60;
            return r;
        });
    }

    template <class Filter>
    void run() {
        Filter f(cache, fixed_gathering());
        testing::block_on(f.filter(context, message));
    }
};

}  // namespace velder::proxy::test
