#pragma once
// The interface every HTTP filter implements, and a chain of them.
//
// A filter reports everything through the context and the message: a
// failure writes `error_message` and raises `severity`; an answer of its own
// goes through build_http_response. One set of filters serves every request
// of a connection, HTTP/2 streams side by side: a filter keeps nothing of a
// request in itself.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/http_filter_context.hpp"
#include "proxy/protocols/http/workload_message.hpp"

namespace velder::proxy {

class HttpFilter {
public:
    virtual ~HttpFilter() = default;
    // The context and message are owned by the request's task, which awaits
    // each filter to its end before it touches them again: the references
    // stay valid for the whole operation.
    virtual boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) = 0;
};

using FilterChain = std::vector<std::unique_ptr<HttpFilter>>;

}  // namespace velder::proxy
