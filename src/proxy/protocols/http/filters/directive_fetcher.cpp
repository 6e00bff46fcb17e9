#include "proxy/protocols/http/filters/directive_fetcher.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> DirectiveFetcher::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)directive_cache_;
    co_return;
}

}  // namespace velder::proxy
