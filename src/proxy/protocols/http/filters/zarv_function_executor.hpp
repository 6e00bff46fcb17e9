#pragma once
// Runs the directive's zarv functions.
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "caching/credentials_cache.hpp"
#include "credential_resolver/credential_resolver.hpp"
#include "proxy/protocols/http/http_filter.hpp"
#include "proxy/protocols/http/injection/injection_step.hpp"

namespace velder::proxy {

// Holds the cache and gathering like the injecting filters, though it
// resolves nothing itself.
class ZarvFunctionExecutor final : public CredentialInjectingFilter {
public:
    using CredentialInjectingFilter::CredentialInjectingFilter;
    // Tests: roots the zarv-function calls trust besides the system's.
    void set_extra_root_pems(std::vector<std::string> pems) { extra_root_pems_ = std::move(pems); }
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    std::vector<std::string> extra_root_pems_;
};

}  // namespace velder::proxy
