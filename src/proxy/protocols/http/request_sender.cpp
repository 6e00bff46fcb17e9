#include "proxy/protocols/http/request_sender.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>

#include "http/h1_codec.hpp"
#include "http/transfer_coding.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"
#include "proxy/protocols/http/timed_stream.hpp"
#include "proxy/protocols/http/upstream_exchange.hpp"
#include "proxy/resolution/server_workload_connection.hpp"
#include "proxy/tls/root_store.hpp"
#include "tls/stream.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::connect_to_server";

using Opened = tl::expected<ServerStream, ForwardingError>;

Opened failed(std::string text) { return Opened(tl::unexpect, ForwardingError{std::move(text), false}); }

asio::awaitable<Opened> connect_within_limit(net::Url url, ForwardingLimits limits, OwnListenerCheck is_own_listener) {
    const bool tls = url.scheme() == "https";
    const net::Host& host = *url.host();
    const std::uint16_t port = url.port_or_known_default().value_or(tls ? 443 : 80);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.connect).count() + 1;
    auto connected = co_await try_connect_to_server(host.serialize() + ":" + std::to_string(port),
                                                    static_cast<std::uint64_t>(secs), std::move(is_own_listener));
    if (!connected) {
        if (connected.error().text == kOnlyRefusedAddressesText) {
            co_return Opened(tl::unexpect, ForwardingError{kSelfConnectReason, true});
        }
        co_return failed("error trying to connect: " + connected.error().display());
    }
    const net::SocketAddress peer = connected->peer;
    if (!tls) co_return ServerStream{std::move(connected->stream), peer};

    auto ctx = co_await root_cert_store()->client_context();
    if (!ctx) co_return failed("error trying to connect: " + ctx.error().reason);
    tls::PeerName name;
    name.is_ip = !host.is_domain();
    name.name = host.is_domain() ? host.name() : host.text();
    auto secured = tls::client_stream(*ctx, std::move(connected->stream), name);
    if (!secured) co_return failed("error trying to connect: TLS set-up: " + secured.error().reason);
    auto shaken = co_await (*secured)->handshake();
    if (!shaken) co_return failed("error trying to connect: " + shaken.error().message);
    co_return ServerStream{std::move(*secured), peer};
}

// What names the server (scheme, host, port); what goes to it is the
// request's own head, rewritten where it lies (see outgoing).
struct Outgoing {
    std::shared_ptr<const net::Url> url;  // shared with the thread's last reading
    http::Version workload_version;
};

ForwardingError invalid(std::string text) { return ForwardingError{std::move(text), false}; }

// The URL of the server a request names, read again only when the scheme or
// authority differ from the last request's on this thread: requests mostly
// name one server, and the reading depends on nothing but that text. Each
// worker thread keeps its own, so that no lock is taken and nothing is
// copied per request: a request holds the reading it got for as long as it
// needs it, whatever later requests read.
class ServerUrlCache {
public:
    using Reading = tl::expected<net::Url, net::UrlError>;

    [[gnu::noinline]] static std::shared_ptr<const Reading> get(const std::string& scheme,
                                                                const std::string& authority) {
        thread_local ServerUrlCache cache;
        return cache.read(scheme, authority);
    }

private:
    std::shared_ptr<const Reading> read(const std::string& scheme, const std::string& authority) {
        if (!last_ || scheme != scheme_ || authority != authority_) {
            last_ = std::make_shared<const Reading>(net::Url::parse(scheme + "://" + authority + "/"));
            scheme_ = scheme;
            authority_ = authority;
        }
        return last_;
    }

    std::string scheme_;
    std::string authority_;
    std::shared_ptr<const Reading> last_;
};

// `target` is the request's memo of its target, read here for the last time.
// The request's head becomes what goes on the wire, unless the request is
// refused: its fields and strings are not moved on the way.
tl::expected<Outgoing, ForwardingError> outgoing(http::Request& request, RequestUriMemo& target) {
    // An HTTP/2 request names its server in :scheme and :authority.
    http::RequestHead& head = request.head;
    const auto& uri = target.get(head);
    if (!uri || uri->scheme.empty() || !uri->authority)
        return tl::unexpected(invalid("invalid request URI: not in absolute form"));
    // The URL reading only finds the server to connect to.
    const auto reading = ServerUrlCache::get(uri->scheme, *uri->authority);
    const auto& url = *reading;
    if (!url || !url->has_host()) return tl::unexpected(invalid("invalid request URI: not in absolute form"));
    if (url->scheme() != "http" && url->scheme() != "https")
        return tl::unexpected(invalid("unsupported scheme " + url->scheme()));

    Outgoing out{std::shared_ptr<const net::Url>(reading, &*url), head.version};
    // The workload's fields meant for this hop went before injection (the
    // request chain's hop filter); what the filters added goes on.
    // The path and query go on as the workload wrote them (or a filter
    // rewrote them): no dot segments removed, no characters re-encoded.
    // Events, signatures and the server all read the same target.
    head.target = path_and_query(*uri);
    if (head.version != 10) head.version = 11;  // HTTP/2 requests go on as HTTP/1.1
    head.authority.reset();
    head.scheme.reset();
    if (!head.headers.contains("host")) {
        auto port = url->port();
        head.headers.append("host", url->host()->serialize() + (port ? ":" + std::to_string(*port) : ""));
    }
    return out;
}

// Transfer codings other than chunked travel only over HTTP/1.1: a workload
// on another version would take the coded bytes for the content. Such an
// answer is one the workload cannot take (502), as an invalid one is.
std::optional<ForwardingError> undeliverable(const http::Response& response, http::Version workload_version) {
    if (workload_version == 11 || !response.body.present()) return std::nullopt;
    if (auto te = http::read_transfer_codings(response.head.headers); te && *te) {
        if (const auto others = (*te)->others(); !others.empty()) {
            auto refused = invalid("error reading response: transfer coding " + others + " cannot reach an HTTP/" +
                                   (workload_version == 10 ? "1.0" : "2") + " workload");
            refused.invalid_response = true;
            return refused;
        }
    }
    return std::nullopt;
}

// A server that is down fails every request sent to it: its lines are
// spaced out, one per kind a second with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// The stable part of a forwarding error's text: its stage ("error trying to
// connect", ...) and cause, without what a request may choose (a scheme).
std::string_view failure_key(std::string_view text) {
    constexpr std::string_view kUnsupported = "unsupported scheme";
    if (text.starts_with(kUnsupported)) return kUnsupported;
    return text;
}

void answer_failure(ForwardingError error, HttpFilterContext& context, WorkloadMessage& message) {
    using logging::Level;
    if (error.own_listener) {
        failure_lines().write(Level::error, kLogTarget, kSelfConnectReason);
        build_http_response(403, kSelfConnectReason, context, message);
    } else if (error.workload_left) {
        // Nobody is there to answer: what the event says is the whole outcome.
        VELDER_LOG_SPACED(failure_lines(), Level::info, kLogTarget, "workload left",
                          "The workload left while its request waited for the server workload; the request was "
                          "abandoned");
        build_http_response(400, "", context, message);
    } else if (error.workload_body) {
        // The workload's fault, not the server's: what reached the server
        // was cut off before its end, so it cannot take it for a request.
        VELDER_LOG_SPACED(failure_lines(), Level::warn, kLogTarget, "request body not read to its end",
                          "The request body could not be read to its end; the request was abandoned: {}", error.text);
        build_http_response(400, "", context, message);
    } else {
        VELDER_LOG_SPACED(failure_lines(), Level::error, kLogTarget, failure_key(error.text),
                          "Error occurred while attempting to connect to the server workload {}", error.text);
        // The server answered, but with nothing a workload could take.
        build_http_response(error.invalid_response ? 502 : 504, "", context, message);
    }
    context.error_message = std::move(error.text);
    context.severity = directive::EventSeverity::Error;
}

asio::awaitable<void> nothing_to_send() { co_return; }

// A response, handed over where the exchange read it.
void deliver_response(const ReplyTo& to, http::Response& response, const net::SocketAddress& peer) {
    HttpFilterContext& context = *static_cast<HttpFilterContext*>(to.first);
    WorkloadMessage& message = *static_cast<WorkloadMessage*>(to.second);
    if (auto refused = undeliverable(response, to.workload_version)) {
        answer_failure(std::move(*refused), context, message);
        return;
    }
    message.response = std::move(response);
    message.response_peer = peer;
}

void deliver(const ReplyTo& to, tl::expected<OriginReply, ForwardingError> reply) {
    if (!reply) {
        answer_failure(std::move(reply.error()), *static_cast<HttpFilterContext*>(to.first),
                       *static_cast<WorkloadMessage*>(to.second));
        return;
    }
    deliver_response(to, reply->response, reply->peer);
}

class ProductionRequestSender final : public RequestSender {
public:
    ProductionRequestSender(ForwardingLimits limits, OwnListenerCheck is_own_listener)
        : limits_(limits), is_own_listener_(std::move(is_own_listener)) {}

    // One frame for the whole send, the exchange's: the steps that never
    // wait run here as the send is awaited (at once), and the exchange hands
    // its outcome to deliver() in its own frame.
    asio::awaitable<void> send_out_request(HttpFilterContext& context, WorkloadMessage& message) override {
        if (!message.request) return nothing_to_send();
        auto out = outgoing(*message.request, context.request_target);
        if (!out) {
            message.request.reset();
            answer_failure(std::move(out.error()), context, message);
            return nothing_to_send();
        }
        // A kept-alive connection to the same origin is reused when one is
        // open. The head and body move straight into the exchange's frame.
        http::Request& request = *message.request;
        auto exchange = exchange_with_origin(
            std::move(out->url), std::move(request.head), std::move(request.body), limits_, is_own_listener_,
            ReplyTo{&context, &message, out->workload_version, &deliver, &deliver_response, context.workload});
        message.request.reset();
        return exchange;
    }

private:
    ForwardingLimits limits_;
    OwnListenerCheck is_own_listener_;
};

}  // namespace

asio::awaitable<tl::expected<ServerStream, ForwardingError>> open_server_stream(
    const net::Url& url, const ForwardingLimits& limits, const OwnListenerCheck& is_own_listener) {
    // The connecting has copies of its own: the time limit may leave it behind.
    auto opened = co_await runtime::with_timeout(limits.connect, connect_within_limit(url, limits, is_own_listener));
    if (!opened) co_return failed("error trying to connect: connection timed out");
    if (!*opened) co_return Opened(tl::unexpect, std::move(opened->error()));
    ServerStream s{timed_stream(std::move((*opened)->stream), limits.read, limits.write), (*opened)->peer};
    co_return s;
}

std::shared_ptr<RequestSender> new_request_sender() {
    return new_request_sender(ForwardingLimits{},
                              [](const net::SocketAddress& address) { return is_own_listener_address(address); });
}

std::shared_ptr<RequestSender> new_request_sender(ForwardingLimits limits, OwnListenerCheck is_own_listener) {
    return std::make_shared<ProductionRequestSender>(limits, std::move(is_own_listener));
}

}  // namespace velder::proxy
