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
    // What filter_now did with the request.
    enum class Now {
        done,       // the filter's whole work is done: filter() is not called
        must_wait,  // nothing was changed: the chain awaits filter()
    };

    virtual ~HttpFilter() = default;
    // The context and message are owned by the request's task, which awaits
    // each filter to its end before it touches them again: the references
    // stay valid for the whole operation.
    virtual boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) = 0;

    // The filter's work when it can be done without waiting. Most filters
    // never wait and others only sometimes (a cache miss, a name to resolve);
    // the chain tries this first so that a filter that finishes at once costs
    // no coroutine. It either does the whole work (done) or leaves the context
    // and message untouched (must_wait), and then the chain awaits filter().
    virtual Now filter_now(HttpFilterContext&, WorkloadMessage&) { return Now::must_wait; }
};

// A filter that never waits: its work is apply(), which both entries run.
class ImmediateHttpFilter : public HttpFilter {
public:
    virtual void apply(HttpFilterContext& context, WorkloadMessage& message) = 0;

    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) final {
        apply(context, message);
        co_return;
    }
    Now filter_now(HttpFilterContext& context, WorkloadMessage& message) final {
        apply(context, message);
        return Now::done;
    }
};

using FilterChain = std::vector<std::unique_ptr<HttpFilter>>;

}  // namespace velder::proxy
