#include "recording_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velder::e2e {
namespace {

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether `raw` holds a whole request: the head, then Content-Length bytes
// or a chunked body up to its last chunk.
bool complete(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string head = lower(raw.substr(0, head_end + 2));
    const std::size_t body_start = head_end + 4;
    if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos)
        return raw.size() >= body_start + 5 && raw.ends_with("0\r\n\r\n");
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        return raw.size() >= body_start + std::stoul(head.substr(at + 17));
    return true;
}

// A listening socket on a free loopback port.
int listen_on_loopback(std::uint16_t& port, const char* who) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string(who) + ": " + std::strerror(errno));
    port = ntohs(address.sin_port);
    return listener;
}

// The next connection, or -1 once the listener is shut down. A peer that
// stops sending mid-request must not hold the server: reads wait 10 s.
int accept_next(int listener) {
    for (;;) {
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return -1;
        }
        timeval limit{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return s;
    }
}

}  // namespace

RecordingUpstream::RecordingUpstream()
    : RecordingUpstream({"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok"},
                        std::chrono::milliseconds(0)) {}

RecordingUpstream::RecordingUpstream(std::vector<std::string> reply, std::chrono::milliseconds pause)
    : reply_(std::move(reply)), pause_(pause) {
    listener_ = listen_on_loopback(port_, "recording upstream");
    thread_ = std::thread([this] { serve(); });
}

RecordingUpstream::~RecordingUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> RecordingUpstream::requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> RecordingUpstream::requests_once(std::size_t n, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = requests();
        if (got.size() >= n || std::chrono::steady_clock::now() >= until) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RecordingUpstream::record(const std::string& raw) {
    if (raw.empty()) return;
    std::lock_guard lock(mutex_);
    received_.push_back(raw);
}

void RecordingUpstream::serve() {
    for (;;) {
        const int s = accept_next(listener_);
        if (s < 0) return;  // shut down
        std::string raw;
        char buffer[16384];
        while (!complete(raw)) {
            const auto n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        for (std::size_t part = 0; part < reply_.size(); ++part) {
            if (part == 1 && pause_.count() > 0) {
                // Whatever the client sends meanwhile is kept with its request.
                pollfd p{s, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(pause_.count())) > 0) {
                    const auto n = ::recv(s, buffer, sizeof buffer, 0);
                    if (n > 0) raw.append(buffer, static_cast<std::size_t>(n));
                }
            }
            // Recorded before the last part goes: a client that has the
            // whole answer finds its request here.
            if (part + 1 == reply_.size()) record(raw);
            (void)::send(s, reply_[part].data(), reply_[part].size(), MSG_NOSIGNAL);
        }
        if (reply_.empty()) record(raw);
        ::close(s);
    }
}

EarlyAnswerUpstream::EarlyAnswerUpstream(std::string reply, bool close_after_reply)
    : reply_(std::move(reply)), close_after_reply_(close_after_reply) {
    listener_ = listen_on_loopback(port_, "early answer upstream");
    thread_ = std::thread([this] { serve(); });
}

EarlyAnswerUpstream::~EarlyAnswerUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (const int s : held_) ::close(s);
}

std::size_t EarlyAnswerUpstream::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

void EarlyAnswerUpstream::serve() {
    for (;;) {
        const int s = accept_next(listener_);
        if (s < 0) return;  // shut down
        // Byte by byte: nothing of the body is taken off the connection.
        std::string head;
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && ::recv(s, &c, 1, 0) == 1) head += c;
        // Counted before it goes out: a client may have the answer (and the
        // close) before this thread runs again.
        {
            std::lock_guard lock(mutex_);
            ++answered_;
        }
        (void)::send(s, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        std::lock_guard lock(mutex_);
        if (close_after_reply_) {
            ::close(s);
        } else {
            held_.push_back(s);
        }
    }
}

ScriptedUpstream::ScriptedUpstream(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = listen_on_loopback(port_, "scripted upstream");
    thread_ = std::thread([this] {
        for (;;) {
            const int s = accept_next(listener_);
            if (s < 0) return;  // shut down
            serve_(s);
            ::close(s);
        }
    });
}

ScriptedUpstream::~ScriptedUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

std::string read_head(int socket) {
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n")) {
        if (::recv(socket, &c, 1, 0) != 1) return {};
        head += c;
    }
    return head;
}

std::string read_bytes(int socket, std::size_t n, std::chrono::milliseconds limit) {
    std::string out;
    char buffer[16384];
    while (out.size() < n) {
        pollfd p{socket, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
        const auto got = ::recv(socket, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

std::size_t RawRequest::count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += lower(k) == lower(name);
    return n;
}

RawRequest parse_raw_request(const std::string& raw) {
    RawRequest r;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    r.body = raw.substr(head_end + 4);
    std::size_t pos = raw.find("\r\n");
    const std::string line = raw.substr(0, pos);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos < head_end) {
        const auto next = raw.find("\r\n", pos + 2);
        const std::string field = raw.substr(pos + 2, next - pos - 2);
        const auto colon = field.find(':');
        std::string value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(field.substr(0, colon), value);
        pos = next;
    }
    return r;
}

}  // namespace velder::e2e
