#include "proxy/protocols/http/filters/headers_injector.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> HeadersInjector::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)credentials_cache_;
    co_return;
}

}  // namespace velder::proxy
