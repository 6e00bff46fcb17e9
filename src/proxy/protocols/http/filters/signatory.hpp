#pragma once
// Signs the request (AWS Signature Version 4 or 4a).
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "caching/credentials_cache.hpp"
#include "credential_resolver/credential_resolver.hpp"
#include "proxy/protocols/http/http_filter.hpp"
#include "proxy/protocols/http/injection/injection_step.hpp"

namespace velder::proxy {

class Signatory final : public HttpFilter {
public:
    explicit Signatory(caching::CredentialsCacheHandle credentials_cache,
                       credential_resolver::AssessmentGathering gather = injection_assessment_gathering())
        : credentials_cache_(std::move(credentials_cache)), gather_(std::move(gather)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    caching::CredentialsCacheHandle credentials_cache_;
    credential_resolver::AssessmentGathering gather_;
};

}  // namespace velder::proxy
