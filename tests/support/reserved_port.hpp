#pragma once
// A port for a server the test starts (the agent, nginx, a proxy listener)
// that no other test can be handed meanwhile: bound at once through port 0,
// with SO_REUSEADDR and never listening, and kept until this dies. A server
// that binds it with SO_REUSEADDR as well (ours and nginx do) gets it; a
// connection to it before that is refused.
//
// By default the wildcard address holds it: a reservation on 127.0.0.1 alone
// leaves the number free for servers on other addresses (the fake control
// plane listens on 127.0.0.2 and .3), and an agent that then binds 0.0.0.0
// with it fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velder::support {

class ReservedPort {
public:
    // "0.0.0.0", "127.0.0.1" or "::1"; throws when the address is not there.
    explicit ReservedPort(const std::string& ip = "0.0.0.0") {
        sockaddr_storage storage{};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            len = sizeof *v4;
        } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            len = sizeof *v6;
        } else {
            throw std::invalid_argument("not an IP address: " + ip);
        }
        fd_ = ::socket(storage.ss_family, SOCK_STREAM, 0);
        const int on = 1;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
            const std::string why = std::strerror(errno);
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot reserve a port on " + ip + ": " + why);
        }
        port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    }
    ~ReservedPort() { ::close(fd_); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The number of a port reserved as above and held until the test process
// ends, for tests that only pass the number on (an agent's option, a port
// that must refuse connections).
inline std::uint16_t held_port(const std::string& ip = "0.0.0.0") {
    static std::mutex m;
    static std::deque<ReservedPort> held;
    std::lock_guard lock(m);
    return held.emplace_back(ip).port();
}

}  // namespace velder::support
