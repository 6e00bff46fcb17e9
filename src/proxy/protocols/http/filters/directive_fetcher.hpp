#pragma once
// Builds the request's directive request and resolves its directive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "caching/directive_cache.hpp"
#include "http/message.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class DirectiveFetcher final : public HttpFilter {
public:
    explicit DirectiveFetcher(caching::DirectiveCacheHandle directive_cache) : directive_cache_(std::move(directive_cache)) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    caching::DirectiveCacheHandle directive_cache_;
};

// The value of the context's first header entry named exactly `name`
// (entries are lower case).
std::optional<std::string> header_value(const HttpFilterContext& context, std::string_view name);

struct RequestTarget {
    std::string host;
    std::uint16_t port = 0;
};

// Host and port from the Host entry; without a port 443 when
// x-forwarded-proto names https (in any letter case), else 80. Errors: "Missing host
// Header!" or parse_host_header's.
tl::expected<RequestTarget, std::string> resolve_target_from_host_header(const HttpFilterContext& context);

}  // namespace velder::proxy
