#include "raw_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velder::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Where the complete response in `text` ends, if it is complete.
std::optional<std::size_t> response_end(const std::string& text) {
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    const std::string head = lower(text.substr(0, head_end + 2));
    const std::size_t body_start = head_end + 4;
    // Chunked when it is the final transfer coding.
    const auto coding_at = head.find("\r\ntransfer-encoding:");
    const auto coding_end = coding_at == std::string::npos ? coding_at : head.find("\r\n", coding_at + 2);
    if (coding_at != std::string::npos && head.compare(coding_end - 7, 7, "chunked") == 0) {
        const auto last = text.find("\r\n0\r\n\r\n", head_end);
        if (last == std::string::npos) {
            if (text.compare(body_start, 5, "0\r\n\r\n") == 0) return body_start + 5;
            return std::nullopt;
        }
        return last + 7;
    }
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    if (text.size() < body_start + length) return std::nullopt;
    return body_start + length;
}

}  // namespace

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() { close(); }

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(other.fd_), error_(other.error_), buffered_(std::move(other.buffered_)) {
    other.fd_ = -1;
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::shutdown_send() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawClient::read_more(Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> RawClient::read_response(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto end = response_end(buffered_)) {
            std::string response = buffered_.substr(0, *end);
            buffered_.erase(0, *end);
            return response;
        }
        if (!read_more(deadline)) return std::nullopt;
    }
}

std::optional<std::string> RawClient::read_until(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (buffered_.find(text) != std::string::npos) return std::exchange(buffered_, std::string());
        if (!read_more(deadline)) return std::nullopt;
    }
}

bool RawClient::wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0) {
            char chunk[4096];
            if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
            continue;
        }
        if (left == 0) return false;
    }
}

int status_of(const std::string& response) {
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
    return std::atoi(response.c_str() + 9);
}

Upstream::Upstream() : server(fakecp::HttpsServer::plain_http()) {
    for (const char* method : {"GET", "POST"}) {
        server.set_handler(method, "/", [](const fakecp::HttpRecord&) { return fakecp::HttpReply::with_status(200, "ok"); });
    }
    server.start();
}

std::string Upstream::authority() const { return "127.0.0.1:" + std::to_string(server.port()); }

std::string Upstream::get(const std::string& path) const {
    return "GET http://" + authority() + path + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n";
}

int proxied_status(std::uint16_t proxy, const Upstream& upstream) {
    RawClient client(proxy);
    if (!client.send(upstream.get())) return 0;
    auto response = client.read_response(std::chrono::seconds(30));
    return response ? status_of(*response) : 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velder::e2e
