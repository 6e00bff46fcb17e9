#pragma once
// A workload's side of a proxy connection in plain POSIX sockets, for tests
// that send what no well-behaved client would: bytes one at a time, broken
// framing, thousands of idle connections.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    // One HTTP/1.1 response (head and a Content-Length or chunked body), or
    // nullopt when the peer closed or nothing complete came within `limit`.
    std::optional<std::string> read_response(std::chrono::milliseconds limit);
    // True once the peer closed (or reset) the connection; waits at most
    // `limit` for it, dropping whatever arrives meanwhile.
    bool wait_closed(std::chrono::milliseconds limit);
    void close();

private:
    int fd_ = -1;
    int error_ = 0;
    std::string buffered_;
};

// The status code of a response text ("HTTP/1.1 200 OK..."), else 0.
int status_of(const std::string& response);

}  // namespace velder::e2e
