#include "proxy/protocols/http/upstream_exchange.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/protocols/http/upstream_pool.hpp"
#include "proxy/tls/root_store.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
           method == "TRACE";
}

// A failure that means the server closed an idle connection, not one that a
// second attempt would only repeat (a time-out, a malformed response).
bool closed_by_server(const http::Error& e) {
    return e.kind == http::ErrorKind::Closed || (e.kind == http::ErrorKind::Io && e.ec != asio::error::timed_out);
}

// The response body as it streams from the connection; once read to its end
// the connection goes back to the pool. Dropped earlier, it closes.
class ReturningBody final : public http::BodySource {
public:
    ReturningBody(http::Body inner, std::unique_ptr<UpstreamConnection> connection, UpstreamKey key,
                  UpstreamConnectionPool& pool)
        : inner_(std::move(inner)),
          total_(inner_.length()),
          connection_(std::move(connection)),
          key_(std::move(key)),
          pool_(pool) {}

    asio::awaitable<http::PieceResult> read() override {
        auto piece = co_await inner_.next();
        if (piece && !*piece && connection_) pool_.give_back(std::move(key_), std::move(connection_), Clock::now());
        co_return piece;
    }
    std::optional<std::uint64_t> length() const override { return total_; }
    http::HeaderList take_trailers() override { return std::move(inner_.trailers()); }
    bool ready() const override { return inner_.next_ready(); }

private:
    http::Body inner_;
    const std::optional<std::uint64_t> total_;
    std::unique_ptr<UpstreamConnection> connection_;
    UpstreamKey key_;
    UpstreamConnectionPool& pool_;
};

struct Attempt {
    tl::expected<http::Response, std::string> result;
    bool server_closed = false;  // the failure is one a pooled connection meets when the server closed it
};

asio::awaitable<Attempt> exchange_on(UpstreamConnection& connection, http::RequestHead head, http::Body body) {
    connection.begin_request();
    auto written = co_await connection.client().write_request(std::move(head), std::move(body));
    if (!written) {
        co_return Attempt{tl::unexpected("error sending request: " + written.error().text),
                          written.error().ec != asio::error::timed_out};
    }
    auto response = co_await connection.client().read_response();
    if (!response) {
        co_return Attempt{tl::unexpected("error reading response: " + response.error().text),
                          closed_by_server(response.error())};
    }
    co_return Attempt{std::move(*response), false};
}

OriginReply finish(http::Response response, std::unique_ptr<UpstreamConnection> connection, UpstreamKey key,
                   UpstreamConnectionPool* pool) {
    OriginReply reply{std::move(response), connection->peer()};
    if (pool == nullptr) return reply;
    if (reply.response.body.streaming()) {
        reply.response.body = http::Body::from(std::make_unique<ReturningBody>(
            std::move(reply.response.body), std::move(connection), std::move(key), *pool));
    } else {
        pool->give_back(std::move(key), std::move(connection), Clock::now());
    }
    return reply;
}

}  // namespace

asio::awaitable<tl::expected<OriginReply, ForwardingError>> exchange_with_origin(
    net::Url url, http::RequestHead head, http::Body body, ForwardingLimits limits, OwnListenerCheck is_own_listener) {
    using Result = tl::expected<OriginReply, ForwardingError>;
    auto fail = [](std::string text) { return Result(tl::unexpect, ForwardingError{std::move(text), false}); };
    const bool tls = url.scheme() == "https";
    UpstreamKey key{url.scheme(), url.host()->serialize(), url.port_or_known_default().value_or(tls ? 443 : 80), 0,
                    limits.connect, limits.read, limits.write};
    // Without the roots' generation no https connection is pooled; opening
    // one reports the store's failure as it always did.
    bool poolable = upstream_pooling_enabled();
    if (tls && poolable) {
        auto context = co_await root_cert_store()->versioned_client_context();
        if (context) key.root_generation = context->generation;
        poolable = context.has_value();
    }
    const auto executor = co_await asio::this_coro::executor;
    UpstreamConnectionPool& pool = upstream_connection_pool(asio::query(executor, asio::execution::context));
    // A server's response head may be large: it is passed on as it is.
    http::H1Limits h1;
    h1.max_head_bytes = 1024 * 1024;
    h1.max_fields = std::nullopt;

    if (auto pooled = poolable ? pool.take(key, Clock::now()) : nullptr) {
        // Only a request that can be sent again keeps a copy for that.
        std::optional<http::Body> replay = body.clone();
        std::optional<http::RequestHead> again;
        if (replay) again = head;
        auto attempt = co_await exchange_on(*pooled, std::move(head), std::move(body));
        if (attempt.result) co_return finish(std::move(*attempt.result), std::move(pooled), std::move(key), &pool);
        const bool resend = attempt.server_closed && again &&
                            (idempotent(again->method) || pooled->bytes_written() == 0);
        if (!resend) co_return fail(std::move(attempt.result.error()));
        pooled.reset();
        head = std::move(*again);
        body = std::move(*replay);
    }

    auto opened = co_await open_server_stream(url, limits, std::move(is_own_listener));
    if (!opened) co_return Result(tl::unexpect, std::move(opened.error()));
    auto connection = std::make_unique<UpstreamConnection>(std::move(opened->stream), opened->peer, h1);
    auto attempt = co_await exchange_on(*connection, std::move(head), std::move(body));
    if (!attempt.result) co_return fail(std::move(attempt.result.error()));
    co_return finish(std::move(*attempt.result), std::move(connection), std::move(key), poolable ? &pool : nullptr);
}

}  // namespace velder::proxy
