#include "platform/sd_notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>

#include <sys/socket.h>
#include <sys/un.h>

#include "platform/unique_fd.hpp"

namespace velder::platform {
namespace {

tl::unexpected<ServiceError> notify_error(std::string_view socket, std::string_view what) {
    return tl::unexpected(ServiceError{"unable to notify systemd at " + std::string(socket) + ": " +
                                       std::string(what)});
}

}  // namespace

tl::expected<void, ServiceError> send_notify(std::string_view socket, std::string_view message) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (socket.size() > 1 && socket.front() == '@') {
        // Abstract namespace: a leading NUL and no terminator.
        const auto name = socket.substr(1);
        if (name.size() + 1 > sizeof(addr.sun_path)) return notify_error(socket, "address too long");
        addr.sun_path[0] = '\0';
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else if (!socket.empty() && socket.front() == '/') {
        if (socket.size() >= sizeof(addr.sun_path)) return notify_error(socket, "address too long");
        std::memcpy(addr.sun_path, socket.data(), socket.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + 1);
    } else {
        return notify_error(socket, "unsupported socket address");
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return notify_error(socket, std::system_category().message(errno));
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return notify_error(socket, std::system_category().message(errno));
    if (static_cast<std::size_t>(sent) != message.size()) return notify_error(socket, "short write");
    return {};
}

}  // namespace velder::platform
