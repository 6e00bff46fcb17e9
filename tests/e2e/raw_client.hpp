#pragma once
// A workload's side of a proxy connection in plain POSIX sockets, for tests
// that send what no well-behaved client would: bytes one at a time, broken
// framing, thousands of idle connections.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_control_plane/https_server.hpp"

namespace velder::e2e {

class RawClient {
public:
    // Connects to 127.0.0.1:`port` (blocking); check connected().
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&&) = delete;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const noexcept { return fd_ >= 0; }
    // errno of a failed connect.
    int connect_error() const noexcept { return error_; }
    bool send(std::string_view bytes);
    // Ends what this side sends (the agent reads the end of the stream); the
    // connection stays open for the answer.
    bool shutdown_send();
    // One HTTP/1.1 response (head and a Content-Length or chunked body), or
    // nullopt when the peer closed or nothing complete came within `limit`.
    std::optional<std::string> read_response(std::chrono::milliseconds limit);
    // What arrived (the bytes read_response had not taken included) once it
    // holds `text`, nullopt when the peer closed or `limit` passed first;
    // the bytes read are taken.
    std::optional<std::string> read_until(std::string_view text, std::chrono::milliseconds limit);
    // True once the peer closed (or reset) the connection; waits at most
    // `limit` for it, dropping whatever arrives meanwhile.
    bool wait_closed(std::chrono::milliseconds limit);
    void close();

private:
    // Appends what arrives next; false once the deadline passed or the peer closed.
    bool read_more(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    int error_ = 0;
    std::string buffered_;
};

// The status code of a response text ("HTTP/1.1 200 OK..."), else 0.
int status_of(const std::string& response);

// The server the workloads call through the agent: plain HTTP on loopback,
// "ok" to GET and POST /, every request recorded.
struct Upstream {
    Upstream();
    std::string authority() const;
    std::uint16_t port() const { return server.port(); }
    // A complete proxy request (absolute form) for `path` on this server.
    std::string get(const std::string& path = "/") const;
    std::size_t requests() const { return server.requests().size(); }

    fakecp::HttpsServer server;
};

// One GET through the proxy port on a connection of its own: the status
// (0 without an answer).
int proxied_status(std::uint16_t proxy, const Upstream& upstream);

double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace velder::e2e
