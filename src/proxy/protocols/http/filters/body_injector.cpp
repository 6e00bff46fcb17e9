#include "proxy/protocols/http/filters/body_injector.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> BodyInjector::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)credentials_cache_;
    co_return;
}

}  // namespace velder::proxy
