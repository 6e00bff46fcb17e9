#include "proxy/protocols/http/filters/destination_setter.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> DestinationSetter::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
