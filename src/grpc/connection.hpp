#pragma once
// One HTTP/2 connection over TLS to the command host, driven by Asio: a read
// loop feeding the nghttp2 session and a write loop draining it. Every member
// function runs on the connection's strand (the channel's strand). When the
// connection fails, every open stream gets the failure as status Unavailable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "grpc/h2_session.hpp"
#include "grpc/status.hpp"
#include "grpc/transport_error.hpp"

namespace velder::grpc::detail {

// Where and how to connect, from the channel settings.
struct ConnectSpec {
    std::string host;        // name or IP text, no brackets
    bool host_is_ip = false;
    std::uint16_t port = 443;
    std::optional<std::string> dial_address;  // an IP to connect to instead of resolving `host`
    bool use_system_roots = true;
    std::vector<std::string> extra_root_pems;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds handshake_timeout{30'000};
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Opens the connection: TCP within the connect time-out, then the TLS
    // handshake (ALPN "h2", the server's chain and name checked) and the
    // HTTP/2 preface up to the server's SETTINGS within the handshake
    // time-out. `strand` must be the executor the caller runs on.
    static boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, TransportError>> open(
        boost::asio::any_io_executor strand, ConnectSpec spec);

    ~Connection();

    // True while new streams may be opened: not failed, not closed, no GOAWAY.
    bool usable() const;
    // Why the connection stopped being usable (null while it is usable).
    std::shared_ptr<const TransportError> failure() const;

    // Opens a stream with these header fields and request body.
    tl::expected<std::shared_ptr<H2Stream>, Status> start_stream(const http::HeaderList& fields,
                                                                 std::shared_ptr<const std::string> body);
    void reset(H2Stream& stream, std::uint32_t error_code);
    void consume(const H2Stream& stream, std::size_t bytes);

    // No new streams; once the open ones are over, GOAWAY and the socket
    // closes.
    void shutdown();

    // Runs (on the strand) when the connection stops taking new streams:
    // failed, shut down, or the server said GOAWAY.
    void set_on_unusable(std::function<void()> f);

    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velder::grpc::detail
