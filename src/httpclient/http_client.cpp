#include "httpclient/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "httpclient/connect.hpp"
#include "httpclient/exchange.hpp"
#include "httpclient/redirect.hpp"
#include "httpclient/request_writer.hpp"
#include "httpclient/response_reader.hpp"
#include "httpclient/text_body.hpp"
#include "httpclient/url_display.hpp"
#include "tls/context.hpp"
#include "base/user_agent.hpp"

namespace velder::httpclient {

namespace asio = boost::asio;
using detail::Exchange;
using detail::Failure;

struct HttpClient::Shared {
    ClientOptions options;
    std::shared_ptr<const tls::ClientContext> tls;
};

namespace {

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
        exchange->attach(std::move(*stream));
        exchange->reader() = std::make_unique<detail::ResponseReader>(request.method == "HEAD", options->max_body_bytes);

        const std::string bytes = detail::serialize_request(request, options->user_agent);
        if (exchange->expired()) co_return fail(HttpErrorStage::Send, detail::classify(*exchange, {}, Failure{}));
        const auto written = co_await exchange->stream()->write_all(asio::buffer(bytes));
        if (written.ec) {
            co_return fail(HttpErrorStage::Send,
                           detail::classify(*exchange, written.ec,
                                            Failure{HttpErrorKind::Io, {"error writing request", written.ec.message()},
                                                    written.ec}));
        }
        auto head = co_await exchange->reader()->read_head(*exchange->stream());
        if (!head) {
            auto failure = std::move(head.error());
            co_return fail(HttpErrorStage::Send, detail::classify(*exchange, failure.ec, std::move(failure)));
        }

        const auto location = head->headers.get("location");
        if (options->max_redirects > 0 && is_redirect_status(head->status) && location) {
            if (redirects >= options->max_redirects) {
                co_return fail(HttpErrorStage::Redirect,
                               Failure{HttpErrorKind::TooManyRedirects,
                                       {"too many redirects (limit " + std::to_string(options->max_redirects) + ")"},
                                       {}});
            }
            auto next = redirect_request(request, head->status, *location);
            if (!next) co_return fail(HttpErrorStage::Redirect, Failure{HttpErrorKind::Redirect, {next.error()}, {}});
            exchange->drop_connection();
            request = std::move(*next);
            ++redirects;
            continue;
        }
        co_return ResponseHead{head->status, std::move(head->reason), std::move(head->headers), std::move(request.url)};
    }
}

asio::awaitable<tl::expected<std::string, HttpError>> run_body(std::shared_ptr<Exchange> exchange, std::string url) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto* stream = exchange->stream();
    auto& reader = exchange->reader();
    tl::expected<std::string, Failure> body = tl::make_unexpected(Failure{});
    if (!exchange->expired() && stream && reader) body = co_await reader->read_body(*stream);
    exchange->finish();
    if (body) co_return std::move(*body);
    auto failure = std::move(body.error());
    co_return tl::make_unexpected(to_error(HttpErrorStage::Body, url, detail::classify(*exchange, failure.ec, failure)));
}

}  // namespace

ResponseStream::ResponseStream(ResponseHead head, std::shared_ptr<detail::Exchange> exchange)
    : head_(std::move(head)), exchange_(std::move(exchange)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

asio::awaitable<tl::expected<std::string, HttpError>> ResponseStream::read_body() {
    const std::string url = display_url(head_.final_url);
    if (!exchange_) {
        co_return tl::make_unexpected(
            HttpError(HttpErrorKind::Io, HttpErrorStage::Body, url, {"the body has already been read"}));
    }
    auto exchange = std::move(exchange_);
    auto strand = exchange->strand();
    co_return co_await asio::co_spawn(strand, run_body(std::move(exchange), url), asio::use_awaitable);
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
    auto strand = exchange->strand();
    auto head = co_await asio::co_spawn(strand, run_hops(std::move(options), shared_->tls, exchange, std::move(request)),
                                        asio::use_awaitable);
    if (!head) co_return tl::make_unexpected(std::move(head.error()));
    co_return ResponseStream(std::move(*head), std::move(exchange));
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
