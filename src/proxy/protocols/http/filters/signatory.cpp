#include "proxy/protocols/http/filters/signatory.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> Signatory::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)credentials_cache_;
    co_return;
}

}  // namespace velder::proxy
