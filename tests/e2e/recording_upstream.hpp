#pragma once
// A plain HTTP/1.1 server on loopback that keeps every request exactly as it
// arrived (head and body bytes) and answers each with 200 "ok" (or a scripted
// reply), closing the connection. It serves on a thread of its own until destroyed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velder::e2e {

class RecordingUpstream {
public:
    RecordingUpstream();
    // Answers each request with `reply`'s first part, then waits up to
    // `pause` for anything more on that connection (recorded after the
    // request), then sends the other parts and closes: a server whose
    // response runs on until it closes.
    RecordingUpstream(std::vector<std::string> reply, std::chrono::milliseconds pause);
    ~RecordingUpstream();
    RecordingUpstream(const RecordingUpstream&) = delete;
    RecordingUpstream& operator=(const RecordingUpstream&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // What each connection delivered, one entry per connection.
    std::vector<std::string> requests() const;
    // The same, once `n` connections are recorded or `limit` has passed: a
    // connection is recorded only after its pause.
    std::vector<std::string> requests_once(std::size_t n, std::chrono::milliseconds limit) const;

private:
    void serve();
    void record(const std::string& raw);

    std::vector<std::string> reply_;
    std::chrono::milliseconds pause_{0};

    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// A server that answers as soon as a request's head has arrived, without
// reading its body: it sends `reply`, then closes the connection at once
// (`close_after_reply`) or holds it, reading nothing more, until destroyed.
// It serves on a thread of its own.
class EarlyAnswerUpstream {
public:
    EarlyAnswerUpstream(std::string reply, bool close_after_reply);
    ~EarlyAnswerUpstream();
    EarlyAnswerUpstream(const EarlyAnswerUpstream&) = delete;
    EarlyAnswerUpstream& operator=(const EarlyAnswerUpstream&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::size_t answered() const;

private:
    void serve();

    const std::string reply_;
    const bool close_after_reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<int> held_;
    std::size_t answered_ = 0;
    std::thread thread_;
};

// A server whose every connection `serve` handles on the server's own
// thread, one connection after another (the socket is closed after it): for
// servers that answer while they read, or echo as they go.
class ScriptedUpstream {
public:
    explicit ScriptedUpstream(std::function<void(int socket)> serve);
    ~ScriptedUpstream();
    ScriptedUpstream(const ScriptedUpstream&) = delete;
    ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// For a ScriptedUpstream's script: a request head read byte by byte (nothing
// after it is taken), empty when the peer closed first; `n` bytes, fewer when
// the peer closed or nothing came for `limit`; all of `bytes` sent.
std::string read_head(int socket);
std::string read_bytes(int socket, std::size_t n, std::chrono::milliseconds limit);
bool send_all(int socket, std::string_view bytes);

// The parts of one recorded request.
struct RawRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as they arrived
    std::string body;

    // The first value of `name` (compared without regard to case), else empty.
    std::string header(const std::string& name) const;
    std::size_t count(const std::string& name) const;
};
RawRequest parse_raw_request(const std::string& raw);

}  // namespace velder::e2e
