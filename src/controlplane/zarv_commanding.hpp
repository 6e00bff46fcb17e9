#pragma once
// Where the command layer gets its command client: a fresh ZarvCommanding
// over a copy of the stored command channel for every operation, dropped
// when the operation ends.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "grpc/zarv_commander_client.hpp"

namespace velder::controlplane {

class BearerTokenService;

using grpc::ZarvCommanding;

// A client for one operation; null when there is no command channel yet.
using CommandClientSource = std::function<boost::asio::awaitable<std::shared_ptr<ZarvCommanding>>()>;

// The production source: copies the channel out of control_plane_state()
// (the lock held for the copy only) and builds a ZarvCommanderClient with
// the bearer layer over it.
boost::asio::awaitable<std::shared_ptr<ZarvCommanding>> command_client_from_state();

std::shared_ptr<ZarvCommanding> new_command_client(const BearerTokenService& service);

}  // namespace velder::controlplane
