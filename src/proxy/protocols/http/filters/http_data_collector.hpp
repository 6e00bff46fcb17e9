#pragma once
// Picks the values the directive's collect requests name out of the request.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/fields.hpp"

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

// The first value of the header (any letter case) when it is visible ASCII;
// none when absent, and with a warn line when it holds other bytes.
std::optional<std::string> header_value_as_text(const http::HeaderList& headers, std::string_view name);

class HttpDataCollector final : public HttpFilter {
public:
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override;
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
