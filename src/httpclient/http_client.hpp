#pragma once
// The outbound HTTP/1.1 client.
//
//   auto client = HttpClient::build({.total_timeout = 16s, .user_agent = ua});   // or a builder error
//   auto response = co_await client->send(HttpRequest::post(url));              // head and whole body
//   auto head = co_await client->send_head(HttpRequest::get(url));              // body left unread
//   if (head && head->status() == 200) auto body = co_await head->read_body();
//
// One connection per request (no pooling), no environment proxies. https
// verifies the peer against the system roots plus the client's extra roots,
// with the URL's host checked against the certificate. Redirects follow the
// rules of redirect.hpp up to the client's limit. A client is cheap to copy
// and safe to share between tasks.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "httpclient/client_options.hpp"
#include "httpclient/http_error.hpp"
#include "httpclient/http_message.hpp"

namespace velder::httpclient {

namespace detail {
class Exchange;
}

// A response whose head has arrived; its body is read on demand, under the
// same deadline as the request. Dropping it unread closes the connection.
// It belongs to the execution context the request ran on: read and drop it
// while that context lives.
class ResponseStream {
public:
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    const ResponseHead& head() const noexcept { return head_; }
    std::uint16_t status() const noexcept { return head_.status; }
    const HeaderList& headers() const noexcept { return head_.headers; }
    const net::Url& final_url() const noexcept { return head_.final_url; }

    // The whole body; the first call only (later ones fail).
    boost::asio::awaitable<tl::expected<std::string, HttpError>> read_body();
    // The body in pieces as they arrive: the next one, nullopt at the end.
    // Not after read_body().
    boost::asio::awaitable<tl::expected<std::optional<std::string>, HttpError>> read_piece();
    // The body decoded by its content type's charset (text_body.hpp).
    boost::asio::awaitable<tl::expected<std::string, HttpError>> read_text();

private:
    friend class HttpClient;
    ResponseStream(ResponseHead head, std::shared_ptr<detail::Exchange> exchange, std::optional<std::size_t> body_limit);

    ResponseHead head_;
    std::shared_ptr<detail::Exchange> exchange_;
    std::optional<std::size_t> body_limit_;
    bool streamed_ = false;
};

// The checks send() makes before anything goes out: method a token, URL http
// or https with a host, valid field names and values. A failure is a builder
// error naming the field (never its value).
tl::expected<void, HttpError> check_request(const HttpRequest& request);

class HttpClient {
public:
    // Fails with a builder error when an extra root is not a PEM
    // certificate, the user agent is not a valid field value, or TLS cannot
    // be set up.
    static tl::expected<HttpClient, HttpError> build(ClientOptions options = {});

    const ClientOptions& options() const noexcept;

    // The final response with its whole body.
    boost::asio::awaitable<tl::expected<HttpResponse, HttpError>> send(HttpRequest request) const;
    // The final response's head; the body stays on the connection.
    boost::asio::awaitable<tl::expected<ResponseStream, HttpError>> send_head(HttpRequest request) const;

private:
    struct Shared;
    explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<const Shared> shared_;
};

}  // namespace velder::httpclient
