#include "proxy/protocols/http/filters/http_data_collector.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> HttpDataCollector::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
