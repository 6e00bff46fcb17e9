#pragma once
// Builds the request's directive request and resolves its directive.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "caching/directive_cache.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class DirectiveFetcher final : public HttpFilter {
public:
    explicit DirectiveFetcher(caching::DirectiveCacheHandle directive_cache) : directive_cache_(std::move(directive_cache)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    caching::DirectiveCacheHandle directive_cache_;
};

}  // namespace velder::proxy
