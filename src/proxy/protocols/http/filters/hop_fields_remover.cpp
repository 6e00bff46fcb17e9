#include "proxy/protocols/http/filters/hop_fields_remover.hpp"

#include "proxy/protocols/http/request_checks.hpp"

namespace velder::proxy {

void HopFieldsRemover::apply(HttpFilterContext&, WorkloadMessage& message) {
    if (message.request) remove_hop_by_hop_fields(message.request->head.headers);
}

}  // namespace velder::proxy
