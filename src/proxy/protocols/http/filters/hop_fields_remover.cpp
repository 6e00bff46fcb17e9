#include "proxy/protocols/http/filters/hop_fields_remover.hpp"

#include "proxy/protocols/http/request_checks.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> HopFieldsRemover::filter(HttpFilterContext&, WorkloadMessage& message) {
    if (message.request) remove_hop_by_hop_fields(message.request->head.headers);
    co_return;
}

}  // namespace velder::proxy
