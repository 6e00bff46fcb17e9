#pragma once
// Signs the request (AWS Signature Version 4 or 4a).
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "caching/credentials_cache.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class Signatory final : public HttpFilter {
public:
    explicit Signatory(caching::CredentialsCacheHandle credentials_cache) : credentials_cache_(std::move(credentials_cache)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    caching::CredentialsCacheHandle credentials_cache_;
};

}  // namespace velder::proxy
