#include "proxy/protocols/http/filters/loop_blocker.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> LoopBlocker::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)dns_;
    co_return;
}

}  // namespace velder::proxy
