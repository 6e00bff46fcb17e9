#include "proxy/protocols/http/filters/host_header_checker.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> HostHeaderChecker::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
