#pragma once
// Injects credentials into a JSON request body.
#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/injection/injection_step.hpp"

namespace velder::proxy {

class BodyInjector final : public CredentialInjectingFilter {
public:
    using CredentialInjectingFilter::CredentialInjectingFilter;
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
