#pragma once
// Shared pieces of the resolver tests: a private credentials cache, a fixed
// gathering, a directive request and a control-plane answer.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "caching/credentials_cache.hpp"
#include "credential_resolver/credential_resolver.hpp"
#include "directive/directive_request.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::credential_resolver::test {

inline caching::CredentialsCacheHandle private_cache() {
    return caching::make_cache_handle<caching::CredentialsTtlMap>(std::make_unique<caching::CredentialsTtlMap>());
}

// The base agent assessment and no workload part; counts its calls.
inline AssessmentGathering counting_gathering(std::shared_ptr<int> calls) {
    return [calls](types::AssessmentSettings, net::SocketAddress) -> boost::asio::awaitable<assessment::Assessments> {
        ++*calls;
        assessment::Assessments a;
        a.agent_assessment.velder_version = "test";
        co_return a;
    };
}

inline directive::DirectiveRequest workload_request() {
    return directive::new_directive_request(net::SocketAddress{net::Ipv4Address{10, 0, 0, 7}, 40000},
                                            "api.example.com", 443, "TCP", 8000);
}

inline testing::CredentialsOutcome answer(std::vector<std::pair<std::string, std::string>> values,
                                          std::uint32_t ttl = 300) {
    controlplane::CredentialsResult r;
    for (auto& [n, v] : values) r.credentials.push_back({n, v, false});
    r.ttl_secs = ttl;
    return r;
}

}  // namespace velder::credential_resolver::test
