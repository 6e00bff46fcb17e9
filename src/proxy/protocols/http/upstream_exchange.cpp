#include "proxy/protocols/http/upstream_exchange.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "proxy/protocols/http/upstream_pool.hpp"
#include "proxy/protocols/http/workload_presence.hpp"
#include "proxy/tls/root_store.hpp"
#include "runtime/notify.hpp"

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
    http::AppendResult append_now(std::string& out) override {
        auto got = inner_.append_now(out);
        if (got && got->end && connection_) pool_.give_back(std::move(key_), std::move(connection_), Clock::now());
        return got;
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
    bool invalid_response = false;  // a 502: the server broke the exchange off, or its status line was none
};

http::Error abandoned_error() { return http::make_error(http::ErrorKind::Io, "cancelled", asio::error::operation_aborted); }

// A request body's exchange, shared by the write that sends the body (a
// coroutine of its own), the exchange that reads the answer beside it and,
// when the server answers while it still reads the body, the answer's body:
// the write goes on after the exchange has returned, so the connection lives
// here until both the write and the read have ended. The write, the read and
// stop() run on the executor of the exchange's task, itself a strand
// (runtime/task_executor.hpp), and touch everything here. The answer's body,
// wherever it is read, reads `ended` (and stop_later posts stop() from
// there), then what no longer changes once that is set; `changed` wakes it.
struct BodyExchange {
    BodyExchange(std::unique_ptr<UpstreamConnection> c, asio::any_io_executor e)
        : connection(std::move(c)), executor(std::move(e)) {}

    std::unique_ptr<UpstreamConnection> connection;
    asio::any_io_executor executor;
    // The workload's body failed (cut short, or beyond its announced length).
    std::optional<http::Error> failure;
    bool writing = false;      // the write has taken its first step
    bool write_done = false;   // the write is past its write
    bool write_ended = false;  // the write has ended: `written` holds its outcome
    bool read_ended = false;   // the read has ended, or was given up: `response` holds its outcome
    bool abandoned = false;    // stopped before the write had started
    // The writing is being ended here: a body read that fails now failed
    // for that (its wait was cancelled), not for the workload.
    bool stopping = false;
    std::atomic<bool> ended = false;  // both have ended
    bool write_first = false;  // the write ended before the read
    bool answer_closes = false;  // the server's answer said its connection ends
    bool answer_began = false;   // the response read failed after an interim answer or part of the head
    std::optional<tl::expected<void, http::Error>> written;             // unset: the write threw
    std::optional<tl::expected<http::Response, http::Error>> response;  // unset: the read threw
    asio::cancellation_signal cancel;  // bound to the write
    runtime::Notify changed;

    // On the executor: ends the writing. A coroutine spawned by Asio and
    // cancelled before its first step throws out of Asio's frame: until the
    // write runs, it is told by a flag instead.
    void stop() {
        if (write_ended) return;
        stopping = true;
        if (writing) {
            cancel.emit(asio::cancellation_type::terminal);
        } else {
            abandoned = true;
        }
    }
    static void stop_later(const std::shared_ptr<BodyExchange>& x) {
        if (!x->ended) asio::post(x->executor, [x] { x->stop(); });
    }
    // On the executor: the workload gave the request up (it reset or closed
    // its side, or its answer was dropped unfinished). The writing ends,
    // and a request still going out ends its connection with a reset, as
    // the workload's did: a close would reach a server that has stopped
    // reading only behind the bytes still queued for it, and then pass for
    // the request's end. One that went out whole closes as ever.
    void abandon() {
        if (write_ended) return;
        stop();
        if (connection) connection->abort();
    }
    static void abandon_later(const std::shared_ptr<BodyExchange>& x) {
        if (!x->ended) asio::post(x->executor, [x] { x->abandon(); });
    }

    // On the executor, as the write ends (`e`: it threw). Once the read has
    // ended too, so has the exchange. Else the read still waits, in
    // exchange_on's frame: sent, it waits on for the answer; the server
    // stopped reading: its answer may be on the way. The workload's body
    // failed, or the server took nothing for the write limit: nothing to
    // wait for, and closing the connection ends the read (with an error, as
    // cancelling it would).
    void end_write(std::exception_ptr e, tl::expected<void, http::Error> outcome) {
        if (!e) written = std::move(outcome);
        write_ended = true;
        // A body the workload broke off (a reset stream, a cut connection)
        // reaches the server as a reset too: never as a close that could
        // pass for its end.
        if (failure) connection->abort();
        if (read_ended) {
            ended = true;
            changed.notify_one();
            return;
        }
        write_first = true;
        const bool give_up = !written || (!*written && (failure || written->error().ec == asio::error::timed_out));
        if (give_up && !failure) connection->client().close();
    }

    // Once both have ended: the server answered with a final answer
    // that keeps its connection (no refusal), yet did not take the whole
    // body. It broke off the upload (a reset after reading part): its
    // answer is no success, as it would not be for a client of its own. A
    // server that said its connection ends may stop reading: no fault.
    std::optional<http::Error> broke_off() const {
        if (written && *written) return std::nullopt;
        if (answer_closes || !response || !*response || (*response)->head.status >= 400) return std::nullopt;
        return http::make_error(http::ErrorKind::Closed,
                                "the server broke off the request body after its answer" +
                                    (written ? ": " + written->error().text : std::string()));
    }
};

// The request body on its way to the server, watched for the workload's
// faults, which the writer alone cannot tell from the server's.
class WatchedBody final : public http::BodySource {
public:
    WatchedBody(http::Body inner, std::shared_ptr<BodyExchange> watch)
        : inner_(std::move(inner)), total_(inner_.length()), watch_(std::move(watch)) {}

    asio::awaitable<http::PieceResult> read() override {
        auto piece = co_await inner_.next();
        if (!piece) {
            if (!watch_->stopping) watch_->failure = piece.error();
        } else if (*piece) {
            seen_ += (*piece)->size();
            if (total_ && seen_ > *total_) co_return too_long();
        } else if (total_ && seen_ < *total_) {
            co_return cut_short();
        }
        co_return piece;
    }
    std::optional<std::uint64_t> length() const override { return total_; }
    http::HeaderList take_trailers() override { return inner_.take_trailers(); }
    bool ready() const override { return inner_.next_ready(); }

private:
    // Outside read's frame, with their texts.
    [[gnu::noinline]] http::PieceResult too_long() { return fail("the body is longer than its announced length"); }
    [[gnu::noinline]] http::PieceResult cut_short() { return fail("the body ended before its announced length"); }
    http::PieceResult fail(std::string text) {
        watch_->failure = http::make_error(http::ErrorKind::Closed, std::move(text));
        return tl::make_unexpected(*watch_->failure);
    }

    http::Body inner_;
    const std::optional<std::uint64_t> total_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<BodyExchange> watch_;
};

// The answer of a server that reads on after answering (an upload
// acknowledged at once, an echo): it is relayed as it comes while the rest
// of the request goes out, and ends only once the request has, so that the
// workload's whole body is taken before its answer is over. An answer that
// breaks off (the server closed) ends the writing; one dropped unfinished
// does too.
class AnsweredWhileSending final : public http::BodySource {
public:
    AnsweredWhileSending(http::Body inner, std::shared_ptr<BodyExchange> exchange)
        : inner_(std::move(inner)), total_(inner_.length()), exchange_(std::move(exchange)) {}
    // Dropped before its end: the workload gave its request up.
    ~AnsweredWhileSending() override { BodyExchange::abandon_later(exchange_); }
    AnsweredWhileSending(const AnsweredWhileSending&) = delete;
    AnsweredWhileSending& operator=(const AnsweredWhileSending&) = delete;

    asio::awaitable<http::PieceResult> read() override {
        auto piece = co_await inner_.next();
        if (piece && *piece) co_return piece;
        if (!piece) {
            // The relay itself cancelled (the workload gave up), or the
            // server's answer broke off.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                BodyExchange::abandon_later(exchange_);
            } else {
                BodyExchange::stop_later(exchange_);
            }
            // The workload's body failed and its server's connection was
            // reset for that: the failure is the workload's.
            if (exchange_->failure) co_return tl::make_unexpected(*exchange_->failure);
            co_return piece;
        }
        try {
            while (!exchange_->ended) co_await exchange_->changed.notified();
        } catch (const boost::system::system_error&) {
            // The relay itself was cancelled: the writing ends with it.
            BodyExchange::abandon_later(exchange_);
            co_return tl::make_unexpected(abandoned_error());
        }
        // The server answered a request that never arrived whole, or broke
        // it off: its answer is not passed on as complete either.
        if (exchange_->failure) co_return tl::make_unexpected(*exchange_->failure);
        if (auto broken = exchange_->broke_off()) co_return tl::make_unexpected(std::move(*broken));
        co_return piece;
    }
    std::optional<http::PieceResult> read_now() override {
        if (!whole()) return std::nullopt;
        return inner_.next_now();
    }
    std::optional<std::uint64_t> length() const override { return total_; }
    http::HeaderList take_trailers() override { return inner_.take_trailers(); }
    bool ready() const override { return whole() && inner_.next_ready(); }

private:
    // The exchange is over, and the request went out as the answer lets it pass for done.
    bool whole() const { return exchange_->ended && !exchange_->failure && !exchange_->broke_off(); }

    http::Body inner_;
    const std::optional<std::uint64_t> total_;
    std::shared_ptr<BodyExchange> exchange_;
};

// Abandoned from outside (the workload's request was given up) before an
// answer came.
Attempt cancelled_attempt() {
    return Attempt{tl::unexpected(std::string("error reading response: cancelled")), false, false, false};
}

Attempt body_failure(const http::Error& e) {
    return Attempt{tl::unexpected("error reading request body: " + e.text), false, true, false};
}

// A status line that is none (a code below 100, or no code at all) is an
// invalid response: the workload gets 502 for it, not the 504 of a failed
// exchange.
// A server that closed or reset the connection before its final answer
// broke the exchange off, whether it had begun to answer (an interim 100
// Continue, part of a head) or not (after reading part of a body): 502 as
// well, 504 being a time-out's. One that had not begun may only have closed
// an idle connection, which a second attempt gets past.
Attempt read_failure(const http::Error& e, bool answer_began) {
    const bool invalid =
        closed_by_server(e) || (e.kind == http::ErrorKind::Protocol && e.ec == boost::beast::http::error::bad_status);
    return Attempt{tl::unexpected("error reading response: " + e.text), closed_by_server(e) && !answer_began, false,
                   false, invalid};
}

// A server that stopped taking the request (a reset, a close) broke it off:
// 502, as for a read; one that took nothing for the write limit timed out.
Attempt write_failure(const http::Error& e) {
    const bool broken_off = e.ec != asio::error::timed_out;
    return Attempt{tl::unexpected("error sending request: " + e.text), broken_off, false, false, broken_off};
}

// The request's write, begun: its head is written out at once (the read
// needs its method), and what it holds (its fields) goes with this call
// rather than staying with the exchange for as long as the body takes.
[[gnu::noinline]] asio::awaitable<tl::expected<void, http::Error>> start_write(http::H1Client& client,
                                                                             http::RequestHead&& head,
                                                                             http::Body&& body) {
    const http::RequestHead sent = std::move(head);
    return client.write_request(sent, std::move(body));
}

// While the request goes out, the response read waits without a limit: the
// server owes no answer before it has the request, however slowly the
// workload sends its body. `write` is start_write's: the frame keeps no
// head or body of its own.
asio::awaitable<tl::expected<void, http::Error>> write_branch(std::shared_ptr<BodyExchange> x,
                                                             asio::awaitable<tl::expected<void, http::Error>> write) {
    x->writing = true;
    if (x->abandoned) co_return tl::make_unexpected(abandoned_error());
    UpstreamConnection& connection = *x->connection;
    connection.hold_reads(true);
    struct Sending {
        UpstreamConnection& connection;
        ~Sending() { connection.hold_reads(false); }
    } const sending{connection};
    tl::expected<void, http::Error> written = co_await std::move(write);
    x->write_done = true;
    co_return written;
}

// Starts the write of a body's exchange, on the exchange's executor; its
// outcome lands in `x`. Asio runs its first steps at once, up to its first
// wait (the executor is the exchange's own, which runs this): it starts
// before the read, which needs the request's method. Its end comes through
// the executor (Asio posts it when the write never waited), so never before
// the exchange's read has begun. Not in exchange_on's frame: what the write
// is built from (the head and body handed to it) would stay there for as
// long as the exchange lasts.
[[gnu::noinline]] void start_writing(const std::shared_ptr<BodyExchange>& x, http::RequestHead&& head,
                                     http::Body&& body) {
    auto watched = http::Body::from(std::make_unique<WatchedBody>(std::move(body), x));
    auto write = start_write(x->connection->client(), std::move(head), std::move(watched));
    asio::co_spawn(x->executor, write_branch(x, std::move(write)),
                   asio::bind_cancellation_slot(x->cancel.slot(),
                                                [x](std::exception_ptr e, tl::expected<void, http::Error> written) {
                                                    x->end_write(std::move(e), std::move(written));
                                                }));
}

// What exchange_on ends in, made outside its frame (which lives as long as
// the server takes the body): the frame holds no attempt of each kind.
[[gnu::noinline]] void set_cancelled(std::optional<Attempt>& out) { out.emplace(cancelled_attempt()); }

// The server's answer, relayed while the rest of the body goes out; it ends
// once the writing has.
[[gnu::noinline]] void set_answered_while_sending(std::optional<Attempt>& out, const std::shared_ptr<BodyExchange>& x) {
    Attempt& attempt = out.emplace(Attempt{std::move(**x->response)});
    attempt.reusable = false;
    attempt.result->body = http::Body::from(std::make_unique<AnsweredWhileSending>(std::move(attempt.result->body), x));
}

// Once both the write and the read have ended.
[[gnu::noinline]] void set_outcome(std::optional<Attempt>& out, BodyExchange& x,
                                   std::unique_ptr<UpstreamConnection>& connection) {
    connection = std::move(x.connection);
    // A side that ended by an exception (its cancellation) has no value.
    if (x.response && *x.response) {
        Attempt& attempt = out.emplace(Attempt{std::move(**x.response)});
        attempt.reusable = x.written && x.written->has_value();
        return;
    }
    if (x.failure) {
        out.emplace(body_failure(*x.failure));
        return;
    }
    // A server that began its answer and broke off broke the answer, whatever
    // the writing met first.
    if (x.response && x.answer_began && closed_by_server(x.response->error())) {
        out.emplace(read_failure(x.response->error(), true));
        return;
    }
    const bool write_failed = x.written && !*x.written;
    if (write_failed && (!x.response || x.write_first)) {
        out.emplace(write_failure(x.written->error()));
    } else if (x.response) {
        out.emplace(read_failure(x.response->error(), false));
    } else {
        // Neither has a value: both threw.
        out.emplace(cancelled_attempt());
    }
}

// A request with a body: see exchange_with_origin for one without. Its
// attempt lands in `out`. The connection comes back in `connection` unless
// the answer's body holds it (the request still going out); it is not
// reused then. The head and the body move from where they lie once it runs:
// await it in the statement that calls it.
asio::awaitable<void> exchange_on(std::optional<Attempt>& out, std::unique_ptr<UpstreamConnection>& connection,
                                  http::RequestHead&& head, http::Body&& body) {
    // The response is read, here, while the body goes out: a server may
    // answer before it has read the body (401, 413), and may stop reading
    // it. An answer of 400 or above ends the writing: the rest of the body
    // is not sent and the connection is not reused. Any other answer, one
    // that says its connection ends included, is relayed while the body goes
    // out for as long as the server reads it.
    auto x = std::make_shared<BodyExchange>(std::move(connection), co_await asio::this_coro::executor);
    start_writing(x, std::move(head), std::move(body));
    http::H1Client& client = x->connection->client();
    try {
        co_await client.read_response_into(x->response);
    } catch (...) {
        // No value: the read threw.
    }
    // What the answer said, not whether the connection goes on: a write
    // that failed first (the server's reset seen before its answer) ends
    // the connection too, and is no say of the server's.
    x->answer_closes = client.answer_says_close();
    x->answer_began = client.answer_began();
    x->read_ended = true;
    if (x->write_ended) x->ended = true;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        // The request was abandoned: the write is stopped and ends on its own.
        x->abandon();
        set_cancelled(out);
        co_return;
    }
    if (!x->ended) {
        // The server refused the request (400 and above), so it does not
        // want the rest; or the read failed. An answer that says its
        // connection ends does not stop the body: the server may read on (as
        // it would from a client of its own), and what it does not take ends
        // the writing by itself.
        const bool stop = !x->response || !*x->response || (*x->response)->head.status >= 400;
        // The answer is relayed at once, the body still going out; one
        // without a body of its own too (a 204): its end waits for the
        // writing's.
        if (!stop && !x->write_done) {
            set_answered_while_sending(out, x);
            co_return;
        }
        if (stop) x->stop();
        try {
            while (!x->ended) co_await x->changed.notified();
        } catch (const boost::system::system_error&) {
            // The request was abandoned: the write is stopped and ends on its own.
            x->abandon();
            set_cancelled(out);
            co_return;
        }
    }
    // The server answered and broke the body off before its answer was read:
    // the answer goes on, and fails at its end.
    if (x->broke_off()) {
        set_answered_while_sending(out, x);
    } else {
        set_outcome(out, *x, connection);
    }
}

// The host as the pool's keys name it, made once for the URL last read on
// this thread (a worker's requests mostly go to one server). The URL is held
// meanwhile, so that its address names no other.
[[gnu::noinline]] const std::string& host_key_text(const std::shared_ptr<const net::Url>& url) {
    thread_local std::shared_ptr<const net::Url> last;
    thread_local std::string text;
    if (last != url) {
        text = url->host()->serialize();
        last = url;
    }
    return text;
}

// A response handed on as it is.
void deliver_reply(const ReplyTo& to, http::Response& response, const net::SocketAddress& peer) {
    if (to.deliver_response != nullptr) {
        to.deliver_response(to, response, peer);
    } else {
        to.deliver(to, OriginReply{std::move(response), peer});
    }
}

// `pool` null: the connection is not reused (it closes once the response
// body is done with it). The response is handed on where it lies.
// The key is the exchange's, moved from only into a returning body.
void finish(const ReplyTo& to, http::Response& response, std::unique_ptr<UpstreamConnection> connection,
            UpstreamKey& key, UpstreamConnectionPool* pool) {
    const net::SocketAddress peer = connection->peer();
    if (pool == nullptr) {
        // Closed once the response is handed on, as the connection goes.
    } else if (response.body.streaming()) {
        response.body = http::Body::from(
            std::make_unique<ReturningBody>(std::move(response.body), std::move(connection), std::move(key), *pool));
    } else {
        pool->give_back(key, std::move(connection), Clock::now());
    }
    deliver_reply(to, response, peer);
}

asio::awaitable<void> nothing_left() { co_return; }

// The exchange's failures and its new connections are made here, not in its
// frame: a coroutine keeps every temporary that it hands a call by value
// (a reply, the limits of a connection) in its frame, beside one another,
// for as long as it lives.
[[gnu::noinline]] void deliver_failure(const ReplyTo& to, ForwardingError&& error) {
    to.deliver(to, tl::expected<OriginReply, ForwardingError>(tl::unexpect, std::move(error)));
}

[[gnu::noinline]] void deliver_failure(const ReplyTo& to, std::string&& text, bool workload_body, bool invalid_response) {
    deliver_failure(to, ForwardingError{std::move(text), false, workload_body, invalid_response});
}

[[gnu::noinline]] void deliver_workload_left(const ReplyTo& to) {
    deliver_failure(to, ForwardingError{std::string(kWorkloadLeftText), false, false, false, true});
}

[[gnu::noinline]] std::unique_ptr<UpstreamConnection> new_upstream_connection(ServerStream& opened) {
    // A server's response head may be large: it is passed on as it is.
    http::H1Limits h1;
    h1.max_head_bytes = 1024 * 1024;
    h1.max_fields = std::nullopt;
    return std::make_unique<UpstreamConnection>(std::move(opened.stream), opened.peer, h1);
}

// One exchange, with a frame of its own for each kind of request: the usual
// bodiless one is written, then read, here (it costs no coroutine of its
// own, and its head stays in this frame); one with a body goes through
// exchange_on, and its frame (held for as long as the server takes the
// body, however long it stalls) keeps none of the other kind's locals.
template <bool kWithBody>
asio::awaitable<void> exchange(std::shared_ptr<const net::Url> url_held, http::RequestHead head, http::Body body,
                               const ForwardingLimits& limits, const OwnListenerCheck& is_own_listener, ReplyTo to) {
    const net::Url& url = *url_held;
    const bool tls = url.scheme() == "https";
    UpstreamKey key{url.scheme(), host_key_text(url_held), url.port_or_known_default().value_or(tls ? 443 : 80), 0,
                    limits.connect, limits.read, limits.write};
    // Without the roots' generation no https connection is pooled; opening
    // one reports the store's failure as it always did.
    bool poolable = upstream_pooling_enabled();
    if (tls && poolable) {
        auto context = co_await root_cert_store()->versioned_client_context();
        if (context) key.root_generation = context->generation;
        poolable = context.has_value();
    }
    UpstreamConnectionPool* pool = nullptr;
    {
        const auto executor = co_await asio::this_coro::executor;
        pool = &upstream_connection_pool(asio::query(executor, asio::execution::context));
        // Idle connections of this context are watched from its own executor.
        pool->delay_watches_on(executor);
    }

    std::unique_ptr<UpstreamConnection> connection = poolable ? pool->take(key, Clock::now()) : nullptr;
    bool pooled = connection != nullptr;
    // Only a request on a pooled connection that can be sent again keeps a
    // copy for that: of its body, and of its head where the exchange takes
    // it (one with a body; a bodiless one is written from its head here).
    std::optional<http::Body> replay = pooled ? body.clone() : std::optional<http::Body>();
    std::unique_ptr<http::RequestHead> again;
    if constexpr (kWithBody) {
        if (replay) again = std::make_unique<http::RequestHead>(head);
    }
    for (;;) {
        if (!connection) {
            auto opened = co_await open_server_stream(url, limits, is_own_listener);
            if (!opened) {
                deliver_failure(to, std::move(opened.error()));
                co_return;
            }
            connection = new_upstream_connection(*opened);
        }
        connection->begin_request(to.workload);
        // Made only when the usual way (a bodiless request answered) was not
        // taken: a response of its own is not built and dropped per request.
        std::optional<Attempt> tried;
        if constexpr (!kWithBody) {
            http::H1Client& client = connection->client();
            auto written = co_await client.write_request(head, std::move(body));
            if (!written) {
                tried.emplace(write_failure(written.error()));
            } else {
                std::optional<tl::expected<http::Response, http::Error>> response;
                co_await client.read_response_into(response);
                if (*response) {
                    // Handed on from here: the response is moved no more than it must be.
                    finish(to, **response, std::move(connection), key, poolable ? pool : nullptr);
                    co_return;
                }
                tried.emplace(read_failure(response->error(), client.answer_began()));
            }
        } else {
            const net::SocketAddress peer = connection->peer();
            co_await exchange_on(tried, connection, std::move(head), std::move(body));
            // The answer's body holds the connection: the request still goes out.
            if (tried->result && !connection) {
                deliver_reply(to, *tried->result, peer);
                co_return;
            }
        }
        Attempt& attempt = *tried;
        if (attempt.result) {
            finish(to, *attempt.result, std::move(connection), key, poolable && attempt.reusable ? pool : nullptr);
            co_return;
        }
        if (attempt.body_failed) {
            deliver_failure(to, std::move(attempt.result.error()), true, false);
            co_return;
        }
        // The workload left while the server's answer was awaited: its
        // connection was closed for that, and nothing is sent again.
        if (to.workload != nullptr && to.workload->left()) {
            deliver_workload_left(to);
            co_return;
        }
        // A pooled connection the server closed meanwhile: the request goes
        // again on a new one where it can.
        const bool resend = pooled && connection && attempt.server_closed && replay && (!kWithBody || again) &&
                            (idempotent(again ? again->method : head.method) || connection->bytes_written() == 0);
        if (!resend) {
            deliver_failure(to, std::move(attempt.result.error()), false, attempt.invalid_response);
            co_return;
        }
        connection.reset();
        pooled = false;
        if (again) head = std::move(*again);
        body = std::move(*replay);
        again.reset();
        replay.reset();
    }
}

}  // namespace

asio::awaitable<void> exchange_with_origin(std::shared_ptr<const net::Url> url_held, http::RequestHead head,
                                           http::Body body, const ForwardingLimits& limits,
                                           const OwnListenerCheck& is_own_listener, ReplyTo to) {
    // A body that already failed (a filter's read met the workload's end)
    // never goes out as if it were whole: nothing is sent at all.
    if (body.failure()) {
        deliver_failure(to, "error reading request body: " + body.failure()->text, true, false);
        return nothing_left();
    }
    if (!body.present() || body.length() == 0) {
        return exchange<false>(std::move(url_held), std::move(head), std::move(body), limits, is_own_listener, to);
    }
    return exchange<true>(std::move(url_held), std::move(head), std::move(body), limits, is_own_listener, to);
}

asio::awaitable<tl::expected<OriginReply, ForwardingError>> exchange_with_origin(
    const net::Url& url, http::RequestHead&& head, http::Body&& body, const ForwardingLimits& limits,
    const OwnListenerCheck& is_own_listener) {
    using Result = tl::expected<OriginReply, ForwardingError>;
    std::optional<Result> outcome;
    ReplyTo to;
    to.first = &outcome;
    to.deliver = [](const ReplyTo& at, Result reply) {
        static_cast<std::optional<Result>*>(at.first)->emplace(std::move(reply));
    };
    co_await exchange_with_origin(std::make_shared<const net::Url>(url), std::move(head), std::move(body), limits,
                                  is_own_listener, to);
    co_return std::move(*outcome);
}

}  // namespace velder::proxy
