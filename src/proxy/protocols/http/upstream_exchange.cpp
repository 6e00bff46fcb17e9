#include "proxy/protocols/http/upstream_exchange.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    // The same without a coroutine when the inner body answers at once.
    std::optional<http::PieceResult> read_now() override {
        auto piece = inner_.next_now();
        if (piece && *piece && !**piece && connection_) pool_.give_back(std::move(key_), std::move(connection_), Clock::now());
        return piece;
    }
    std::optional<std::uint64_t> length() const override { return total_; }
    http::HeaderList take_trailers() override { return inner_.take_trailers(); }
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
    bool body_failed = false;    // the workload's body could not be read to its end
    bool reusable = true;        // the request went out whole: the connection may carry another
};

// What became of the request body while it was written: its source's
// failure, or a body that ended short of (or ran past) its announced length.
struct BodyWatch {
    std::optional<http::Error> failure;
    bool reading = false;  // the response read has taken its first step
};

// The request body on its way to the server, watched for the workload's
// faults, which the writer alone cannot tell from the server's.
class WatchedBody final : public http::BodySource {
public:
    WatchedBody(http::Body inner, std::shared_ptr<BodyWatch> watch)
        : inner_(std::move(inner)), total_(inner_.length()), watch_(std::move(watch)) {}

    asio::awaitable<http::PieceResult> read() override {
        auto piece = co_await inner_.next();
        if (!piece) {
            watch_->failure = piece.error();
        } else if (*piece) {
            seen_ += (*piece)->size();
            if (total_ && seen_ > *total_) co_return fail("the body is longer than its announced length");
        } else if (total_ && seen_ < *total_) {
            co_return fail("the body ended before its announced length");
        }
        co_return piece;
    }
    std::optional<std::uint64_t> length() const override { return total_; }
    http::HeaderList take_trailers() override { return inner_.take_trailers(); }
    bool ready() const override { return inner_.next_ready(); }

private:
    http::PieceResult fail(std::string text) {
        watch_->failure = http::make_error(http::ErrorKind::Closed, std::move(text));
        return tl::make_unexpected(*watch_->failure);
    }

    http::Body inner_;
    const std::optional<std::uint64_t> total_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<BodyWatch> watch_;
};

Attempt body_failure(const http::Error& e) {
    return Attempt{tl::unexpected("error reading request body: " + e.text), false, true, false};
}

Attempt read_failure(const http::Error& e) {
    return Attempt{tl::unexpected("error reading response: " + e.text), closed_by_server(e), false, false};
}

Attempt write_failure(const http::Error& e) {
    return Attempt{tl::unexpected("error sending request: " + e.text), e.ec != asio::error::timed_out, false, false};
}

// The connection is the caller's, which awaits these branches to their end.
// While the request goes out, the response read waits without a limit: the
// server owes no answer before it has the request, however slowly the
// workload sends its body.
asio::awaitable<tl::expected<void, http::Error>> write_branch(UpstreamConnection& connection, http::RequestHead head,
                                                             http::Body body, std::shared_ptr<BodyWatch> watch) {
    tl::expected<void, http::Error> written;
    {
        struct Sending {
            UpstreamConnection& connection;
            ~Sending() { connection.hold_reads(false); }
        } const sending{connection};
        connection.hold_reads(true);
        written = co_await connection.client().write_request(std::move(head), std::move(body));
    }
    // This branch may end before the read branch, started after it on the
    // same strand, has run at all (a body whose pieces are there at once
    // fails before a byte went out). Asio's co_spawn throws out of its own
    // frame, past the group, when a coroutine is cancelled before its first
    // step: the read branch takes that step before this end may cancel it.
    while (!watch->reading) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return written;
}
asio::awaitable<tl::expected<http::Response, http::Error>> read_branch(http::H1Client& client,
                                                                      std::shared_ptr<BodyWatch> watch) {
    watch->reading = true;
    co_return co_await client.read_response();
}

// A request with a body: see exchange_with_origin for one without.
asio::awaitable<Attempt> exchange_on(UpstreamConnection& connection, http::RequestHead head, http::Body body) {
    http::H1Client& client = connection.client();
    // The response is read while the body goes out: a server may answer
    // before it has read the body (401, 413), and may stop reading it. Its
    // final answer ends the writing; the rest of the body is not sent and
    // the connection is not reused.
    auto watch = std::make_shared<BodyWatch>();
    body = http::Body::from(std::make_unique<WatchedBody>(std::move(body), watch));
    // The write starts first (the reader needs the request's method), on the
    // same strand as the read: the task's own, so that both take their first
    // step here, inside the group's start. Asio's co_spawn, cancelled after
    // its launch but before that step (the task aborted meanwhile), throws
    // out of its own frame instead of completing: the group would never end
    // and everything awaiting it would be left half-way.
    const auto strand = co_await asio::this_coro::executor;
    const auto stop_other = [watch](std::exception_ptr e, const auto& outcome) {
        using Outcome = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<Outcome, tl::expected<void, http::Error>>) {
            // Sent: wait for the answer. The server stopped reading: its
            // answer may be on the way. The workload's body failed, or the
            // server took nothing for the write limit: nothing to wait for.
            const bool give_up = e || (!outcome && (watch->failure || outcome.error().ec == asio::error::timed_out));
            return give_up ? asio::cancellation_type::terminal : asio::cancellation_type::none;
        } else {
            return asio::cancellation_type::terminal;
        }
    };
    auto [order, write_error, written, read_error, response] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, write_branch(connection, std::move(head), std::move(body), watch), asio::deferred),
            asio::co_spawn(strand, read_branch(client, watch), asio::deferred))
            .async_wait(stop_other, asio::use_awaitable);
    // A branch that ended by an exception (its cancellation) has no value.
    if (!read_error && response) {
        Attempt attempt{std::move(*response)};
        attempt.reusable = !write_error && written.has_value();
        co_return attempt;
    }
    if (watch->failure) co_return body_failure(*watch->failure);
    const bool write_failed = !write_error && !written;
    if (write_failed && (read_error || order[0] == 0)) co_return write_failure(written.error());
    if (!read_error) co_return read_failure(response.error());
    // Both branches were cancelled from outside (the request was abandoned).
    co_return Attempt{tl::unexpected(std::string("error reading response: cancelled")), false, false, false};
}

// `pool` null: the connection is not reused (it closes once the response
// body is done with it).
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
    const net::Url& url, http::RequestHead&& head, http::Body&& body, const ForwardingLimits& limits,
    const OwnListenerCheck& is_own_listener) {
    using Result = tl::expected<OriginReply, ForwardingError>;
    auto fail = [](std::string text) { return Result(tl::unexpect, ForwardingError{std::move(text), false}); };
    auto body_fail = [](std::string text) {
        return Result(tl::unexpect, ForwardingError{std::move(text), false, true});
    };
    // A body that already failed (a filter's read met the workload's end)
    // never goes out as if it were whole: nothing is sent at all.
    if (body.failure()) co_return body_fail("error reading request body: " + body.failure()->text);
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
    // Idle connections of this context are watched from its own executor.
    pool.delay_watches_on(executor);

    std::unique_ptr<UpstreamConnection> connection = poolable ? pool.take(key, Clock::now()) : nullptr;
    bool pooled = connection != nullptr;
    // Written, then read, in this frame: the usual request costs no
    // coroutine of the exchange's own, and its head stays here.
    const bool bodiless = !body.present() || body.length() == 0;
    // Only a request on a pooled connection that can be sent again keeps a
    // copy for that: of its body, and of its head where the exchange takes it.
    std::optional<http::Body> replay;
    std::optional<http::RequestHead> again;
    if (pooled) {
        replay = body.clone();
        if (replay && !bodiless) again = head;
    }
    for (;;) {
        if (!connection) {
            auto opened = co_await open_server_stream(url, limits, is_own_listener);
            if (!opened) co_return Result(tl::unexpect, std::move(opened.error()));
            // A server's response head may be large: it is passed on as it is.
            http::H1Limits h1;
            h1.max_head_bytes = 1024 * 1024;
            h1.max_fields = std::nullopt;
            connection = std::make_unique<UpstreamConnection>(std::move(opened->stream), opened->peer, h1);
        }
        Attempt attempt;
        if (bodiless) {
            connection->begin_request();
            http::H1Client& client = connection->client();
            auto written = co_await client.write_request(head, std::move(body));
            if (!written) {
                attempt = write_failure(written.error());
            } else {
                auto response = co_await client.read_response();
                attempt = response ? Attempt{std::move(*response)} : read_failure(response.error());
            }
        } else {
            connection->begin_request();
            attempt = co_await exchange_on(*connection, std::move(head), std::move(body));
        }
        if (attempt.result) {
            co_return finish(std::move(*attempt.result), std::move(connection), std::move(key),
                             poolable && attempt.reusable ? &pool : nullptr);
        }
        if (attempt.body_failed) co_return body_fail(std::move(attempt.result.error()));
        // A pooled connection the server closed meanwhile: the request goes
        // again on a new one where it can.
        const bool resend = pooled && attempt.server_closed && replay && (bodiless || again) &&
                            (idempotent(bodiless ? head.method : again->method) || connection->bytes_written() == 0);
        if (!resend) co_return fail(std::move(attempt.result.error()));
        connection.reset();
        pooled = false;
        if (again) head = std::move(*again);
        body = std::move(*replay);
        again.reset();
        replay.reset();
    }
}

}  // namespace velder::proxy
