#pragma once
// A command service that answers every call wrongly in a way grpc++ cannot
// be made to: an HTTP/2 server of its own (nghttp2's server session over TLS
// with ALPN h2) on loopback. It accepts connections, settles the HTTP/2
// preface like any server, records each request's path, and answers each
// request with the chosen fault. stop() and start() take it down and up on
// the same port, so it can stand in for the fake's command service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_control_plane/test_pki.hpp"

namespace velder::fakecp {

enum class H2Fault {
    // :status 200 with content-type text/html and an HTML body.
    WrongContentType,
    // A well-formed HTTP/2 response (application/grpc, grpc-status 0 in its
    // trailers) whose one gRPC message is announced longer than it is.
    TruncatedGrpcMessage,
    // The response head, then a DATA frame cut off in the middle, then the
    // connection is closed.
    TruncatedH2Frame,
};

const char* fault_name(H2Fault fault);

class HostileH2Server {
public:
    // Port 0 picks a free port on the first start; later starts reuse it.
    HostileH2Server(TlsIdentity identity, std::string address, std::uint16_t port, H2Fault fault);
    ~HostileH2Server();
    HostileH2Server(const HostileH2Server&) = delete;
    HostileH2Server& operator=(const HostileH2Server&) = delete;

    // Binds and serves on a thread of its own; throws std::system_error when it cannot bind.
    void start();
    // Closes the listener and every connection.
    void stop();

    std::uint16_t port() const;
    // The :path of every request answered so far, in order.
    std::vector<std::string> paths() const;
    // Waits until `count` requests for `path` were answered.
    bool wait_for_calls(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;
    // TLS connections accepted so far.
    std::size_t connections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velder::fakecp
