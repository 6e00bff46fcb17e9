#pragma once
// Runs the directive's zarv functions.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "caching/credentials_cache.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class ZarvFunctionExecutor final : public HttpFilter {
public:
    explicit ZarvFunctionExecutor(caching::CredentialsCacheHandle credentials_cache) : credentials_cache_(std::move(credentials_cache)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    caching::CredentialsCacheHandle credentials_cache_;
};

}  // namespace velder::proxy
