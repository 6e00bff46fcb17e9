#include "httpclient/http_client.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "httpclient/connect.hpp"
#include "httpclient/exchange.hpp"
#include "httpclient/redirect.hpp"
#include "httpclient/request_writer.hpp"
#include "httpclient/text_body.hpp"
#include "httpclient/url_display.hpp"
#include "base/user_agent.hpp"
#include "runtime/on_strand.hpp"
#include "tls/context.hpp"

namespace velder::httpclient {

namespace asio = boost::asio;
using detail::Exchange;
using detail::Failure;

struct HttpClient::Shared {
    ClientOptions options;
    std::shared_ptr<const tls::ClientContext> tls;
};

namespace {

// Runs `op` on the exchange's strand. A caller cancelled meanwhile aborts the
// exchange there (as its deadline would) and sees operation_aborted, as from
// any Asio operation.
template <class T>
asio::awaitable<T> on_exchange_strand(std::shared_ptr<Exchange> exchange, asio::awaitable<T> op) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto cancel = [weak = std::weak_ptr<Exchange>(exchange), cancelled] {
        cancelled->store(true);
        if (auto alive = weak.lock()) alive->cancel();
    };
    auto strand = exchange->strand();
    exchange.reset();
    T result = co_await runtime::on_strand(strand, std::move(op), std::move(cancel));
    if (cancelled->load()) throw boost::system::system_error(asio::error::operation_aborted);
    co_return result;
}

std::string context_error_text(const tls::ContextError& error) {
    using Kind = tls::ContextError::Kind;
    switch (error.kind) {
        case Kind::NoCertificate:
        case Kind::DamagedCertificate:
            return "invalid root certificate: " + (error.reason.empty() ? std::string("no certificate found") : error.reason);
        case Kind::SystemRoots:
            return "cannot load the system root certificates: " + error.reason;
        case Kind::AddRoot:
            return "cannot add root certificate: " + error.reason;
        case Kind::Setup:
        case Kind::InvalidIdentity:
            break;
    }
    return "cannot initialize TLS: " + error.reason;
}

HttpError to_error(HttpErrorStage stage, const std::string& url, const Failure& failure) {
    return HttpError(failure.kind, stage, url, failure.causes);
}

// The client's failure texts for what the codec reports.
Failure failure_of(const http::Error& error, std::optional<std::size_t> body_limit) {
    switch (error.kind) {
        case http::ErrorKind::Io: return Failure{HttpErrorKind::Io, {error.text}, error.ec};
        case http::ErrorKind::Closed:
        case http::ErrorKind::Unusable: return Failure{HttpErrorKind::Io, {error.text}, error.ec};
        case http::ErrorKind::BodyTooLarge:
            return Failure{HttpErrorKind::BodyLimit,
                           {"response body is larger than " + std::to_string(body_limit.value_or(0)) + " bytes"},
                           error.ec};
        case http::ErrorKind::HeadTooLarge:
        case http::ErrorKind::TooManyFields:
        case http::ErrorKind::Unsupported:
        case http::ErrorKind::Protocol: break;
    }
    return Failure{HttpErrorKind::Protocol, {"invalid HTTP response", error.text}, error.ec};
}

// Stands where a streamed request body was once it went out with a hop: a
// redirect that would send the body again finds nothing to copy, instead of
// the empty body a moved-from one would give.
class SentBody final : public http::BodySource {
public:
    asio::awaitable<http::PieceResult> read() override {
        co_return tl::make_unexpected(
            http::make_error(http::ErrorKind::Unusable, "a streamed request body cannot be sent again"));
    }
    std::optional<std::uint64_t> length() const override { return std::nullopt; }
};

// What the codec may read of a response.
http::H1Limits response_limits(const ClientOptions& options) {
    http::H1Limits limits;
    limits.max_head_bytes = 64 * 1024;
    limits.max_fields = std::nullopt;
    if (options.max_body_bytes) limits.max_body_bytes = *options.max_body_bytes;
    return limits;
}

// On the exchange's strand: connection, request and head of every hop.
asio::awaitable<tl::expected<ResponseHead, HttpError>> run_hops(std::shared_ptr<const ClientOptions> options,
                                                                std::shared_ptr<const tls::ClientContext> tls,
                                                                std::shared_ptr<Exchange> exchange,
                                                                HttpRequest request) {
    // Cancellation arrives as aborted operations, handled like any failure.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::size_t redirects = 0;
    for (;;) {
        const std::string url = display_url(request.url);
        const auto fail = [&](HttpErrorStage stage, const Failure& failure) {
            exchange->finish();
            return tl::make_unexpected(to_error(stage, url, failure));
        };

        auto stream = co_await detail::open_connection(*exchange, request.url, tls, options->connect_timeout);
        if (!stream) co_return fail(HttpErrorStage::Send, stream.error());
        exchange->attach(std::move(*stream), response_limits(*options));

        http::RequestHead head = detail::request_head(request, options->user_agent);
        // A body held in memory stays with the request for a redirect; a
        // streamed one goes out once.
        auto copy = request.body.clone();
        http::Body body = copy ? std::move(*copy) : std::move(request.body);
        if (!copy) request.body = http::Body::from(std::make_unique<SentBody>());
        body = detail::request_body(std::move(body), request.method);
        if (exchange->expired()) co_return fail(HttpErrorStage::Send, detail::classify(*exchange, {}, Failure{}));
        const auto written = co_await exchange->codec()->write_request(std::move(head), std::move(body));
        if (!written) {
            const auto& e = written.error();
            co_return fail(HttpErrorStage::Send,
                           detail::classify(*exchange, e.ec, Failure{HttpErrorKind::Io, {"error writing request", e.text}, e.ec}));
        }
        auto response = co_await exchange->codec()->read_response();
        if (!response) {
            auto failure = failure_of(response.error(), options->max_body_bytes);
            co_return fail(HttpErrorStage::Send, detail::classify(*exchange, failure.ec, std::move(failure)));
        }

        auto& h = response->head;
        const auto location = h.headers.get("location");
        if (options->max_redirects > 0 && is_redirect_status(h.status) && location) {
            if (redirects >= options->max_redirects) {
                co_return fail(HttpErrorStage::Redirect,
                               Failure{HttpErrorKind::TooManyRedirects,
                                       {"too many redirects (limit " + std::to_string(options->max_redirects) + ")"},
                                       {}});
            }
            auto next = redirect_request(request, h.status, *location);
            if (!next) co_return fail(HttpErrorStage::Redirect, Failure{HttpErrorKind::Redirect, {next.error()}, {}});
            exchange->drop_connection();
            request = std::move(*next);
            ++redirects;
            continue;
        }
        exchange->body() = std::move(response->body);
        co_return ResponseHead{h.status, std::move(h.reason), std::move(h.headers), std::move(request.url)};
    }
}

HttpError body_error(const Exchange& exchange, const std::string& url, const http::Error& error,
                     std::optional<std::size_t> body_limit) {
    auto failure = failure_of(error, body_limit);
    return to_error(HttpErrorStage::Body, url, detail::classify(exchange, failure.ec, std::move(failure)));
}

asio::awaitable<tl::expected<std::string, HttpError>> run_body(std::shared_ptr<Exchange> exchange, std::string url,
                                                               std::optional<std::size_t> body_limit) {
    co_await asio::this_coro::throw_if_cancelled(false);
    tl::expected<std::string, http::Error> body = tl::make_unexpected(http::Error{});
    if (!exchange->expired() && exchange->body()) body = co_await exchange->body()->read_all(std::nullopt);
    exchange->finish();
    if (body) co_return std::move(*body);
    co_return tl::make_unexpected(body_error(*exchange, url, body.error(), body_limit));
}

asio::awaitable<tl::expected<std::optional<std::string>, HttpError>> run_piece(std::shared_ptr<Exchange> exchange,
                                                                              std::string url,
                                                                              std::optional<std::size_t> body_limit) {
    co_await asio::this_coro::throw_if_cancelled(false);
    http::PieceResult piece = tl::make_unexpected(http::Error{});
    if (!exchange->expired() && exchange->body()) piece = co_await exchange->body()->next();
    if (piece && *piece) co_return std::move(*piece);
    exchange->finish();
    if (piece) co_return std::optional<std::string>();
    co_return tl::make_unexpected(body_error(*exchange, url, piece.error(), body_limit));
}

}  // namespace

ResponseStream::ResponseStream(ResponseHead head, std::shared_ptr<detail::Exchange> exchange,
                               std::optional<std::size_t> body_limit)
    : head_(std::move(head)), exchange_(std::move(exchange)), body_limit_(body_limit) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

asio::awaitable<tl::expected<std::string, HttpError>> ResponseStream::read_body() {
    const std::string url = display_url(head_.final_url);
    if (!exchange_ || streamed_) {
        co_return tl::make_unexpected(
            HttpError(HttpErrorKind::Io, HttpErrorStage::Body, url, {"the body has already been read"}));
    }
    auto exchange = std::move(exchange_);
    co_return co_await on_exchange_strand(exchange, run_body(exchange, url, body_limit_));
}

asio::awaitable<tl::expected<std::optional<std::string>, HttpError>> ResponseStream::read_piece() {
    const std::string url = display_url(head_.final_url);
    if (!exchange_) {
        if (streamed_) co_return std::optional<std::string>();
        co_return tl::make_unexpected(
            HttpError(HttpErrorKind::Io, HttpErrorStage::Body, url, {"the body has already been read"}));
    }
    streamed_ = true;
    auto exchange = exchange_;
    auto piece = co_await on_exchange_strand(exchange, run_piece(exchange, url, body_limit_));
    if (!piece || !*piece) exchange_.reset();
    co_return piece;
}

asio::awaitable<tl::expected<std::string, HttpError>> ResponseStream::read_text() {
    auto body = co_await read_body();
    if (!body) co_return body;
    co_return decode_body_text(head_.headers.get("content-type"), *body);
}

std::string HttpResponse::text() const { return decode_body_text(headers.get("content-type"), body); }

tl::expected<HttpClient, HttpError> HttpClient::build(ClientOptions options) {
    const auto builder_error = [](std::string text) {
        return tl::make_unexpected(HttpError(HttpErrorKind::Builder, HttpErrorStage::Build, {}, {std::move(text)}));
    };
    if (options.user_agent && !base::is_valid_header_value(*options.user_agent)) {
        return builder_error("invalid user-agent value");
    }
    auto tls = tls::shared_client_context({.system_roots = true, .offer_h2 = false, .extra_root_pems = options.extra_root_pems});
    if (!tls) return builder_error(context_error_text(tls.error()));
    return HttpClient(std::make_shared<const Shared>(Shared{std::move(options), std::move(*tls)}));
}

const ClientOptions& HttpClient::options() const noexcept { return shared_->options; }

tl::expected<void, HttpError> check_request(const HttpRequest& request) {
    if (auto valid = detail::validate_request(request); !valid) {
        return tl::make_unexpected(to_error(HttpErrorStage::Build, display_url(request.url), valid.error()));
    }
    return {};
}

asio::awaitable<tl::expected<ResponseStream, HttpError>> HttpClient::send_head(HttpRequest request) const {
    if (auto valid = check_request(request); !valid) co_return tl::make_unexpected(std::move(valid.error()));
    const auto timeout = request.timeout ? request.timeout : shared_->options.total_timeout;
    std::optional<Exchange::Clock::time_point> deadline;
    if (timeout) deadline = Exchange::Clock::now() + *timeout;
    auto exchange = std::make_shared<Exchange>(co_await asio::this_coro::executor, deadline);
    // The options live in the shared state; the aliasing pointer keeps it alive.
    std::shared_ptr<const ClientOptions> options(shared_, &shared_->options);
    auto head = co_await on_exchange_strand(exchange, run_hops(std::move(options), shared_->tls, exchange, std::move(request)));
    if (!head) co_return tl::make_unexpected(std::move(head.error()));
    co_return ResponseStream(std::move(*head), std::move(exchange), shared_->options.max_body_bytes);
}

asio::awaitable<tl::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
    auto stream = co_await send_head(std::move(request));
    if (!stream) co_return tl::make_unexpected(std::move(stream.error()));
    auto body = co_await stream->read_body();
    if (!body) co_return tl::make_unexpected(std::move(body.error()));
    HttpResponse response;
    static_cast<ResponseHead&>(response) = stream->head();
    response.body = std::move(*body);
    co_return response;
}

asio::awaitable<ClientOptions> with_shared_user_agent(ClientOptions options) {
    options.user_agent = co_await base::get_shared_user_agent();
    co_return options;
}

}  // namespace velder::httpclient
