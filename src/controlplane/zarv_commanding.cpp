#include "controlplane/zarv_commanding.hpp"

#include "controlplane/command_channel.hpp"

namespace velder::controlplane {

std::shared_ptr<ZarvCommanding> new_command_client(const BearerTokenService& service) {
    return std::make_shared<grpc::ZarvCommanderClient>(service.channel(), service.credentials());
}

boost::asio::awaitable<std::shared_ptr<ZarvCommanding>> command_client_from_state() {
    auto service = co_await stored_command_channel();
    if (!service) co_return nullptr;
    co_return new_command_client(*service);
}

}  // namespace velder::controlplane
