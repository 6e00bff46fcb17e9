#include "proxy/protocols/http/filters/event_builder.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> EventBuilder::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
