#include "httpclient/tls_stream.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velder::httpclient::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Failure tls_failure(std::string detail, boost::system::error_code ec = {}) {
    return Failure{HttpErrorKind::Tls, {"error trying to connect", "TLS handshake failed", std::move(detail)}, ec};
}

class TlsByteStream final : public TlsStream {
public:
    TlsByteStream(tcp::socket socket, SSL* ssl) : stream_(std::move(socket), ssl) {}

    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await stream_.async_read_some(buffer, use_tuple);
        // Many servers close without close_notify; the HTTP framing tells
        // whether the message was complete.
        if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
        co_return net::IoResult{ec, n};
    }

    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        auto [ec, n] = co_await asio::async_write(stream_, buffer, use_tuple);
        co_return net::IoResult{ec, n};
    }

    net::IoResult try_read_some(asio::mutable_buffer) override {
        // The HTTP client never reads without waiting.
        return net::IoResult{asio::error::would_block, 0};
    }

    asio::awaitable<boost::system::error_code> shutdown_write() override {
        auto [ec] = co_await stream_.async_shutdown(use_tuple);
        co_return ec;
    }

    void close() noexcept override {
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

    asio::awaitable<tl::expected<void, Failure>> handshake() override {
        auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (!ec) co_return tl::expected<void, Failure>{};
        const long verify = SSL_get_verify_result(stream_.native_handle());
        if (verify != X509_V_OK) {
            co_return tl::make_unexpected(
                tls_failure(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify), ec));
        }
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            co_return tl::make_unexpected(tls_failure("connection closed during the handshake", ec));
        }
        co_return tl::make_unexpected(tls_failure(ec.message(), ec));
    }

private:
    asio::ssl::stream<tcp::socket> stream_;
};

}  // namespace

tl::expected<std::unique_ptr<TlsStream>, Failure> make_tls_stream(tcp::socket socket, const TlsContext& context,
                                                                  const net::Host& host) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context.native());
    if (ssl == nullptr) return tl::make_unexpected(tls_failure("cannot set up a TLS session"));
    // Owned by the stream from here on.
    auto stream = std::make_unique<TlsByteStream>(std::move(socket), ssl);
    bool ok = true;
    if (host.is_domain()) {
        std::string name = host.name();
        if (!name.empty() && name.back() == '.') name.pop_back();
        ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    } else if (host.is_ip()) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.text().c_str()) == 1;
    } else {
        ok = false;
    }
    if (!ok) {
        ERR_clear_error();
        return tl::make_unexpected(tls_failure("cannot check the server name \"" + host.serialize() + "\""));
    }
    return stream;
}

}  // namespace velder::httpclient::detail
