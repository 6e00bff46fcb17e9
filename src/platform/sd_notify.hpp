#pragma once
// systemd's readiness protocol, written out by hand: one datagram of
// "KEY=value" lines to the AF_UNIX socket named by NOTIFY_SOCKET.
#include <string_view>

#include <tl/expected.hpp>

#include "platform/service_status.hpp"

namespace velder::platform {

// `socket` is a filesystem path ("/run/systemd/notify") or, starting with
// "@", an abstract socket name. Other forms are an error.
tl::expected<void, ServiceError> send_notify(std::string_view socket, std::string_view message);

}  // namespace velder::platform
