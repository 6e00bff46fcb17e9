#include "proxy/protocols/http/filters/event_sender.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> EventSender::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)event_queue_;
    co_return;
}

}  // namespace velder::proxy
