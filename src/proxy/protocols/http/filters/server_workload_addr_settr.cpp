#include "proxy/protocols/http/filters/server_workload_addr_settr.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> ServerWorkloadAddrSettr::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
