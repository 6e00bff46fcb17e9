#include "proxy/protocols/http/filters/query_parameters_injector.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> QueryParametersInjector::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)credentials_cache_;
    co_return;
}

}  // namespace velder::proxy
