#include "proxy/protocols/http/filters/http_reset_message_state.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> HttpResetMessageState::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
