#include "proxy/protocols/http/filters/context_setter.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> ContextSetter::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
