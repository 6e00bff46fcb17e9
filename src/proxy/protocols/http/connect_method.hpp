#pragma once
// Handing a CONNECT request over: answered at once (200 for a host:port
// target, else 400), and for a 200 a tunnel task that takes the workload's
// stream once the answer has gone out.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/message.hpp"
#include "net/byte_stream.hpp"
#include "net/ip.hpp"
#include "proxy/protocols/http/http_filter_context.hpp"
#include "runtime/notify.hpp"

namespace velder::proxy {

// The workload's stream after a CONNECT answer: set once by the serving
// code, awaited by the tunnel task. Both run on the connection's strand.
class PendingUpgrade {
public:
    // The stream with what the workload already sent behind the CONNECT head
    // in front of it, or why the hand-over failed.
    void complete(tl::expected<net::BoxedStream, std::string> outcome);
    boost::asio::awaitable<tl::expected<net::BoxedStream, std::string>> wait();

private:
    runtime::Notify done_;
    std::optional<tl::expected<net::BoxedStream, std::string>> outcome_;
};

// Held by the connection that owes a tunnel task its stream: however the
// connection's work ends (an error, a cancellation), the task is told, with
// `reason`, unless the hand-over already happened (the first outcome stays).
struct PendingUpgradeGuard {
    std::shared_ptr<PendingUpgrade> upgrade;
    const char* reason;
    PendingUpgradeGuard(std::shared_ptr<PendingUpgrade> u, const char* why) : upgrade(std::move(u)), reason(why) {}
    PendingUpgradeGuard(const PendingUpgradeGuard&) = delete;
    PendingUpgradeGuard& operator=(const PendingUpgradeGuard&) = delete;
    ~PendingUpgradeGuard() {
        if (upgrade) upgrade->complete(tl::unexpected(std::string(reason)));
    }
};

struct TunnelRequest {
    std::string target_authority;  // the CONNECT target as received
    net::SocketAddress client_addr;
    std::uint16_t target_port = 0;
};

// Called at most once, for a usable target; starts the tunnel task.
using TunnelSpawner = std::function<void(http::RequestHead, TunnelRequest, ProxyMode)>;

class ConnectMethodHandling {
public:
    virtual ~ConnectMethodHandling() = default;
    virtual boost::asio::awaitable<http::Response> handle_connect_method(http::Request request, TunnelSpawner spawner,
                                                                         net::SocketAddress client_addr,
                                                                         std::optional<std::string> target_authority,
                                                                         ProxyMode proxy_mode) = 0;
};

// The production handling (no state).
std::shared_ptr<ConnectMethodHandling> new_connect_method_handling();

// host and port of a CONNECT target "host:port" ("[v6]:port", the host then
// without brackets) as parse_host_header reads it; none without both.
std::optional<std::pair<std::string, std::uint16_t>> connect_target(std::string_view authority);

}  // namespace velder::proxy
