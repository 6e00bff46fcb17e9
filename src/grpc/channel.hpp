#pragma once
// The command channel: one HTTP/2 connection over TLS to the command host,
// shared by every call made through any copy of the Channel handle (each
// call is its own HTTP/2 stream). Copies are cheap and open nothing.
//
//   ChannelSettings s;  s.endpoint = "https://acme.ec.korvel.example";  s.extra_root_pems = {pem};
//   auto channel = co_await Channel::connect(s);        // TCP, TLS (ALPN h2) and HTTP/2 done, or a TransportError
//   co_await channel->ready();                         // the connection, connected again if it broke
//   auto call = co_await channel->start_call(start);   // request sent, response head received
//   while (auto m = co_await call->next_message()) ... // messages, then the end (trailers) or a Status
//
// A connection that breaks stays broken; the next ready() makes one new
// attempt (shared by the callers waiting at that time). close() ends the
// channel for good: ready() then fails at once. The channel must be dropped
// before the io_context it runs on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "grpc/metadata.hpp"
#include "grpc/status.hpp"
#include "grpc/transport_error.hpp"
#include "base/user_agent.hpp"

namespace velder::grpc {

struct ChannelSettings {
    // The command host's URL: https, a host and an optional port; any path is
    // ignored (calls go to the method path at the host's root).
    std::string endpoint;
    // Trusted roots: the system's (OpenSSL's default verify paths) and these
    // PEM texts, each holding one or more certificates.
    bool use_system_roots = true;
    std::vector<std::string> extra_root_pems;
    // Limit for name resolution and the TCP connection.
    std::chrono::milliseconds connect_timeout{30'000};
    // Limit for the TLS handshake and the HTTP/2 preface exchange, so that a
    // server that takes the connection and then says nothing cannot hold a
    // connection attempt for ever.
    std::chrono::milliseconds handshake_timeout{30'000};
    // The user-agent header of every call; none when empty.
    std::string user_agent = "KorvelVelder/" + std::string(base::kUserAgentVersion);
    // An IP address to connect to instead of resolving the endpoint's host;
    // the TLS server name and certificate check still use the host.
    std::optional<std::string> connect_address;
};

// What a call sends.
struct CallStart {
    std::string path;  // "/korvel.ZarvCommander/GetPolicy"
    Metadata metadata;  // names reserved by the protocol are dropped
    // The request message, framed (framed_message). Sent as it is, without a
    // copy: its owner may keep a reference, and leaves it unchanged.
    std::shared_ptr<const std::string> message;
    // Sent as grpc-timeout and enforced here: when it passes, the stream is
    // reset and the call ends with DeadlineExceeded.
    std::optional<std::chrono::nanoseconds> timeout;
};

namespace detail {
struct ChannelCore;
struct CallCore;
}  // namespace detail

// One call in progress after its response head. Reading is for one
// coroutine at a time. Dropping it before the end resets the stream; so does
// cancelling a read (which then throws operation_aborted, as Asio's own
// operations do, and the call is over).
class CallStream {
public:
    CallStream() = default;
    explicit CallStream(std::shared_ptr<detail::CallCore> core, Metadata head);
    // The same with the first message already taken (it came with the head),
    // and the response's end when that came too.
    CallStream(std::shared_ptr<detail::CallCore> core, Metadata head, std::string first,
               std::optional<tl::expected<Metadata, Status>> end);
    CallStream(CallStream&&) noexcept = default;
    CallStream& operator=(CallStream&&) noexcept;
    CallStream(const CallStream&) = delete;
    CallStream& operator=(const CallStream&) = delete;
    ~CallStream();

    // The response head's fields, without the protocol's own.
    const Metadata& head() const noexcept { return head_; }

    // The next message; none once the response ended with status OK (its
    // trailers are then in trailers()); a Status when the response ended
    // otherwise or the call failed. After the end, none again.
    boost::asio::awaitable<tl::expected<std::optional<std::string>, Status>> next_message();

    const Metadata& trailers() const noexcept { return trailers_; }

private:
    std::shared_ptr<detail::CallCore> core_;
    Metadata head_;
    Metadata trailers_;
    // A message taken with the head and not given yet.
    std::optional<std::string> first_;
    // The response's end, settled with its last message and not given yet.
    std::optional<tl::expected<Metadata, Status>> end_;
    bool over_ = false;
};

class Channel {
public:
    // One connection attempt; the channel is connected when it returns.
    static boost::asio::awaitable<tl::expected<Channel, TransportError>> connect(ChannelSettings settings);

    // Ready for one more call: the connection is usable, else one attempt to
    // connect again (joined by every caller waiting meanwhile) must succeed.
    // Fails with the attempt's error, or at once when the channel is closed.
    boost::asio::awaitable<tl::expected<void, std::shared_ptr<const TransportError>>> ready() const;

    // Sends the request on the current connection and waits for the response
    // head. A trailers-only response with a status other than OK fails here;
    // with OK it gives a stream that ends at once. Cancelled while waiting:
    // the stream is reset and operation_aborted is thrown.
    boost::asio::awaitable<tl::expected<CallStream, Status>> start_call(CallStart start) const;

    // No new calls from any copy; the connection closes once its calls are over.
    void close() const;

    // True while the current connection takes new calls.
    boost::asio::awaitable<bool> connected() const;
    // How many connections this channel has made so far.
    std::uint64_t connections_made() const noexcept;

    const ChannelSettings& settings() const noexcept;

private:
    explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace velder::grpc
