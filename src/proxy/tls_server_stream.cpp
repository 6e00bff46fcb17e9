#include "proxy/tls_server_stream.hpp"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

#include "runtime/mutex.hpp"

namespace velder::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One TLS record and its overhead.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The reasons in OpenSSL's error queue ("tlsv1 alert unknown ca"), which it empties.
std::string take_reasons(std::string fallback) {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        if (!out.empty()) out += ", ";
        out += reason != nullptr ? reason : "unknown TLS error";
    }
    return out.empty() ? fallback : out;
}

// One call into OpenSSL and what it left behind.
struct Step {
    int ret = 0;
    int error = SSL_ERROR_NONE;
    std::size_t bytes = 0;
    bool output = false;          // records wait in the output buffer
    error_code ec;                // for SSL_ERROR_SSL
    std::string text;             // the same, as reasons
};

}  // namespace

class TlsServerStream final : public ByteStream {
public:
    TlsServerStream(SSL* ssl, BoxedStream transport, bool client = false)
        : ssl_(ssl), transport_(std::move(transport)) {
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // An empty input buffer means "wait for more", not end of stream.
        if (in_ != nullptr) BIO_set_mem_eof_return(in_, -1);
        if (in_ != nullptr && out_ != nullptr) {
            SSL_set_bio(ssl_.get(), in_, out_);
        } else {
            BIO_free(in_);
            BIO_free(out_);
            in_ = out_ = nullptr;
        }
        if (client) {
            SSL_set_connect_state(ssl_.get());
        } else {
            SSL_set_accept_state(ssl_.get());
        }
    }

    bool usable() const noexcept { return in_ != nullptr; }

    asio::awaitable<tl::expected<void, TlsIoError>> handshake() {
        for (;;) {
            Step s = step([this](Step& st) { st.ret = SSL_do_handshake(ssl_.get()); });
            if (s.output) {
                // A failed handshake still sends its alert; only a lost
                // flight matters after a success.
                const error_code ec = co_await flush();
                if (ec && s.ret == 1) co_return tl::make_unexpected(handshake_error(ec));
            }
            if (s.ret == 1) co_return tl::expected<void, TlsIoError>{};
            if (s.error == SSL_ERROR_WANT_READ) {
                const error_code ec = co_await fill();
                if (ec) co_return tl::make_unexpected(handshake_error(ec));
                continue;
            }
            co_return tl::make_unexpected(
                TlsIoError(TlsIoError::Kind::Handshake, s.text.empty() ? "TLS handshake failed" : s.text, s.ec));
        }
    }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        if (buffer.size() == 0) co_return IoResult{};
        for (;;) {
            Step s = step([&](Step& st) { st.ret = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &st.bytes); });
            if (s.output) {
                const error_code ec = co_await flush();
                if (ec && s.ret != 1) co_return IoResult{ec, 0};
            }
            if (s.ret == 1) co_return IoResult{{}, s.bytes};
            if (s.error == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
            if (s.error == SSL_ERROR_WANT_READ) {
                const error_code ec = co_await fill();
                if (ec) co_return IoResult{ec, 0};
                continue;
            }
            // A transport that ended without close_notify counts as the end.
            if (input_ended_ && s.error == SSL_ERROR_SYSCALL) co_return IoResult{asio::error::eof, 0};
            co_return IoResult{s.ec ? s.ec : error_code(asio::error::connection_aborted), 0};
        }
    }

    IoResult try_read_some(asio::mutable_buffer buffer) override {
        if (buffer.size() == 0) return IoResult{};
        for (;;) {
            Step s = step([&](Step& st) { st.ret = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &st.bytes); });
            // Records produced here (rare: a key update answer) go out with
            // the next read or write.
            if (s.ret == 1) return IoResult{{}, s.bytes};
            if (s.error == SSL_ERROR_ZERO_RETURN) return IoResult{asio::error::eof, 0};
            if (s.error != SSL_ERROR_WANT_READ) {
                if (input_ended_) return IoResult{asio::error::eof, 0};
                return IoResult{s.ec ? s.ec : error_code(asio::error::connection_aborted), 0};
            }
            if (input_ended_) return IoResult{asio::error::eof, 0};
            IoResult r = transport_->try_read_some(asio::buffer(read_buf_));
            if (r.ec == asio::error::eof || (!r.ec && r.bytes == 0)) {
                mark_input_ended();
                return IoResult{asio::error::eof, 0};
            }
            if (r.ec) return IoResult{r.ec, 0};
            feed(r.bytes);
        }
    }

    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        if (buffer.size() == 0) co_return IoResult{};
        // The output buffer grows as needed, so the whole buffer is taken at once.
        Step s = step([&](Step& st) { st.ret = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &st.bytes); });
        if (s.ret != 1) co_return IoResult{s.ec ? s.ec : error_code(asio::error::connection_aborted), 0};
        const error_code ec = co_await flush();
        co_return IoResult{ec, ec ? 0 : buffer.size()};
    }

    asio::awaitable<error_code> shutdown_write() override {
        step([this](Step& st) { st.ret = SSL_shutdown(ssl_.get()); });
        const error_code ec = co_await flush();
        const error_code transport_ec = co_await transport_->shutdown_write();
        co_return ec ? ec : transport_ec;
    }

    void close() noexcept override { transport_->close(); }

private:
    template <class F>
    Step step(F call) {
        Step s;
        std::lock_guard lock(m_);
        ERR_clear_error();
        call(s);
        if (s.ret != 1) {
            s.error = SSL_get_error(ssl_.get(), s.ret);
            if (s.error == SSL_ERROR_SSL) {
                const unsigned long code = ERR_peek_last_error();
                s.ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
                s.text = take_reasons("TLS protocol error");
            } else if (s.error == SSL_ERROR_SYSCALL) {
                s.text = input_ended_ ? "connection closed during the handshake" : take_reasons("TLS I/O error");
            }
        }
        ERR_clear_error();
        s.output = BIO_ctrl_pending(out_) > 0;
        return s;
    }

    TlsIoError handshake_error(const error_code& ec) const {
        if (ec == asio::error::eof) {
            return TlsIoError(TlsIoError::Kind::Handshake, "connection closed during the handshake", ec);
        }
        return TlsIoError(TlsIoError::Kind::Handshake, ec.message(), ec);
    }

    // Sends every record waiting in the output buffer, in order.
    asio::awaitable<error_code> flush() {
        auto guard = co_await write_lock_.lock();
        for (;;) {
            std::vector<std::uint8_t> chunk;
            {
                std::lock_guard lock(m_);
                const std::size_t n = BIO_ctrl_pending(out_);
                if (n == 0) break;
                chunk.resize(n);
                const int got = BIO_read(out_, chunk.data(), static_cast<int>(n));
                chunk.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            }
            IoResult r = co_await transport_->write_all(asio::buffer(chunk));
            if (r.ec) co_return r.ec;
        }
        co_return error_code{};
    }

    // Moves the transport's next bytes into OpenSSL's input.
    asio::awaitable<error_code> fill() {
        if (input_ended_) co_return error_code(asio::error::eof);
        IoResult r = co_await transport_->read_some(asio::buffer(read_buf_));
        if (r.ec == asio::error::eof || (!r.ec && r.bytes == 0)) {
            mark_input_ended();
            co_return error_code(asio::error::eof);
        }
        if (r.ec) co_return r.ec;
        feed(r.bytes);
        co_return error_code{};
    }

    void feed(std::size_t n) {
        std::lock_guard lock(m_);
        BIO_write(in_, read_buf_.data(), static_cast<int>(n));
    }

    void mark_input_ended() {
        std::lock_guard lock(m_);
        input_ended_ = true;
        BIO_set_mem_eof_return(in_, 0);
    }

    std::mutex m_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    BoxedStream transport_;
    runtime::AsyncMutex write_lock_;
    std::array<std::uint8_t, kReadChunk> read_buf_{};  // the reading side's only
    bool input_ended_ = false;                          // reading side only
};

asio::awaitable<tl::expected<BoxedStream, TlsIoError>> accept_tls(SSL* ssl, BoxedStream transport) {
    return start_tls(ssl, std::move(transport), false);
}

asio::awaitable<tl::expected<BoxedStream, TlsIoError>> connect_tls(SSL* ssl, BoxedStream transport) {
    return start_tls(ssl, std::move(transport), true);
}

asio::awaitable<tl::expected<BoxedStream, TlsIoError>> start_tls(SSL* ssl, BoxedStream transport, bool client) {
    auto stream = std::make_unique<TlsServerStream>(ssl, std::move(transport), client);
    if (!stream->usable()) {
        co_return tl::make_unexpected(
            TlsIoError(TlsIoError::Kind::Other, take_reasons("cannot set up the TLS server connection")));
    }
    auto done = co_await stream->handshake();
    if (!done) co_return tl::make_unexpected(std::move(done.error()));
    co_return BoxedStream(std::move(stream));
}

}  // namespace velder::proxy
