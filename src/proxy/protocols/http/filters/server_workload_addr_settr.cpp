#include "proxy/protocols/http/filters/server_workload_addr_settr.hpp"

#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::server_workload_addr_settr";

class ResponsePeer final : public GetServerWorkloadAddr {
public:
    std::optional<net::SocketAddress> get_server_workload_addr(const WorkloadMessage& message) override {
        if (!message.response) return std::nullopt;
        return message.response_peer;
    }
};

}  // namespace

std::shared_ptr<GetServerWorkloadAddr> new_get_server_workload_addr() { return std::make_shared<ResponsePeer>(); }

void ServerWorkloadAddrSettr::apply(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "ServerWorkloadAddrSettr filter start.");
    if (!message.response) return;
    context.server_workload_addr = source_->get_server_workload_addr(message);
    VELDER_LOG_DEBUG(kLogTarget, "ServerWorkloadAddrSettr filter end.");
}

}  // namespace velder::proxy
