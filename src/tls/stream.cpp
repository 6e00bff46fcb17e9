#include "tls/stream.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "runtime/mutex.hpp"

namespace velder::tls {

namespace asio = boost::asio;
using boost::system::error_code;
using net::IoResult;

namespace {

// One TLS record and its overhead.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

// A record's plaintext at most, and what an AEAD record adds to it: the
// header, TLS 1.2's explicit nonce (TLS 1.3's inner content type is less)
// and the tag.
constexpr std::size_t kRecordPlaintext = 16 * 1024;
constexpr std::size_t kRecordOverhead = 5 + 8 + 16;
// The most a closing alert's record takes: a header, an explicit IV, the
// alert, a MAC and padding under a block cipher (fewer under an AEAD).
constexpr std::uint64_t kClosingRecordMax = 96;
// The most one record takes on the wire: its plaintext, and the expansion
// a protocol version allows.
constexpr std::uint64_t kRecordMax = 16384 + 2048 + 5;

// The most output buffer a stream keeps between writes: a few records.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

// OpenSSL's output BIO: records are appended to the stream's own buffer
// (OutputBuffer), which the stream then writes to the transport as it is,
// rather than copied through a memory BIO and out again. The record of a
// write of one record that finds nothing queued before it goes straight to
// the transport, as far as the transport takes it at once; the rest waits
// in the buffer. A larger write is buffered whole and goes out in one
// system call, not one a record: a system call costs more than the copy.
struct OutputBuffer {
    std::string pending;   // records not yet being written
    std::string overflow;  // records made while `pending` is being written
    bool sending = false;  // `pending` is being written (touched by the writer only)
    net::ByteStream* direct = nullptr;  // set for the record of such a write

    std::size_t unsent() const noexcept { return sending ? overflow.size() : pending.size(); }
};

// OpenSSL writes one record at a time. A buffer growing by doubling from
// one record's size would pass the kept size on its third record and be
// given back after every write of three records: it grows straight to the
// kept size instead, and past it only as far as a larger write needs.
void reserve_for(std::string& buffer, std::size_t more) {
    const std::size_t needed = buffer.size() + more;
    if (needed <= buffer.capacity()) return;
    buffer.reserve(std::max(needed, std::min(kKeptOutputBytes, 2 * buffer.capacity())));
}

int output_write(BIO* bio, const char* data, int len) {
    auto* out = static_cast<OutputBuffer*>(BIO_get_data(bio));
    if (len <= 0) return 0;
    std::size_t rest = static_cast<std::size_t>(len);
    if (out->direct != nullptr) {
        const IoResult r = out->direct->try_write_some(asio::const_buffer(data, rest));
        data += r.bytes;
        rest -= r.bytes;
        if (rest == 0) return len;
        // What the transport did not take (or failed on: the stream's flush
        // meets the failure) waits, and every record after it.
        out->direct = nullptr;
    }
    std::string& to = out->sending ? out->overflow : out->pending;
    reserve_for(to, rest);
    to.append(data, rest);
    return len;
}

long output_ctrl(BIO* bio, int cmd, long, void*) {
    const auto* out = static_cast<const OutputBuffer*>(BIO_get_data(bio));
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;  // written by the stream itself
        case BIO_CTRL_PENDING:
        case BIO_CTRL_WPENDING: return static_cast<long>(out->unsent());
        default: return 0;
    }
}

int output_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* output_method() {
    static const BIO_METHOD* method = [] {
        const int index = BIO_get_new_index();
        BIO_METHOD* m = index == -1 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "velder TLS output");
        if (m != nullptr) {
            BIO_meth_set_write(m, output_write);
            BIO_meth_set_ctrl(m, output_ctrl);
            BIO_meth_set_create(m, output_create);
        }
        return m;
    }();
    return method;
}

// One call into OpenSSL and what it left behind.
struct Step {
    int ret = 0;
    int error = SSL_ERROR_NONE;
    std::size_t bytes = 0;
    bool output = false;       // records wait in the output buffer
    bool peer_ended = false;   // the peer's input stopped without close_notify
    error_code ec;             // for SSL_ERROR_SSL
    std::string text;          // the same, as reasons
};

class MemoryTlsStream final : public TlsStream {
public:
    MemoryTlsStream(SslPtr ssl, net::BoxedStream transport, bool server)
        : ssl_(std::move(ssl)), transport_(std::move(transport)) {
        BioPtr in(BIO_new(BIO_s_mem()));
        const BIO_METHOD* method = output_method();
        BioPtr out(method != nullptr ? BIO_new(method) : nullptr);
        if (out) BIO_set_data(out.get(), &output_);
        if (in && out) {
            // An empty input buffer means "wait for more", not end of stream.
            BIO_set_mem_eof_return(in.get(), -1);
            in_ = in.release();
            out_ = out.release();
            SSL_set_bio(ssl_.get(), in_, out_);  // owned by ssl_ from here on
        }
        if (server) {
            SSL_set_accept_state(ssl_.get());
        } else {
            SSL_set_connect_state(ssl_.get());
        }
    }

    bool usable() const noexcept { return in_ != nullptr; }
    SSL* native() const noexcept { return ssl_.get(); }

    asio::awaitable<tl::expected<void, HandshakeError>> handshake() override {
        for (;;) {
            Step s = step([this](Step& st) { st.ret = SSL_do_handshake(ssl_.get()); });
            if (s.output) {
                // A failed handshake still sends its alert; only a lost
                // flight matters after a success.
                const error_code ec = co_await flush();
                if (ec && s.ret == 1) co_return tl::make_unexpected(transport_error(ec));
            }
            if (s.ret == 1) co_return tl::expected<void, HandshakeError>{};
            if (s.error == SSL_ERROR_WANT_READ) {
                const error_code ec = co_await fill();
                if (ec) co_return tl::make_unexpected(transport_error(ec));
                continue;
            }
            HandshakeError e;
            e.message = s.text.empty() ? "TLS handshake failed" : s.text;
            e.ec = s.ec;
            e.closed = input_ended_;
            e.verify_result = SSL_get_verify_result(ssl_.get());
            co_return tl::make_unexpected(std::move(e));
        }
    }

    std::string alpn_protocol() const override {
        const unsigned char* alpn = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ssl_.get(), &alpn, &len);
        return alpn != nullptr ? std::string(reinterpret_cast<const char*>(alpn), len) : std::string();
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
            if (s.peer_ended) co_return IoResult{asio::error::eof, 0};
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

    // Records already taken in may hold application data or the end: then a
    // read would not wait and there is nothing to watch for.
    bool watch_readable(std::chrono::steady_clock::time_point until, std::function<void()> on_event) override {
        if (input_ended_ || SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(in_) > 0) return false;
        return transport_->watch_readable(until, std::move(on_event));
    }
    void unwatch_readable() noexcept override { transport_->unwatch_readable(); }

    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        // More than a record goes through the output buffer, as parts do.
        if (buffer.size() > kRecordPlaintext) co_return co_await write_all_parts(std::span(&buffer, 1));
        if (buffer.size() == 0) co_return IoResult{};
        // One record with nothing queued before it goes to the transport as
        // it is made.
        Step s = step([&](Step& st) {
            if (!output_.sending && output_.pending.empty() && output_.overflow.empty()) {
                output_.direct = transport_.get();
            }
            st.ret = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &st.bytes);
            output_.direct = nullptr;
        });
        if (s.ret != 1) co_return IoResult{s.ec ? s.ec : error_code(asio::error::connection_aborted), 0};
        if (!s.output) {
            // All of it went out at once. A write still completes through the
            // executor, as the transport's own does.
            co_await asio::post(asio::use_awaitable);
            co_return IoResult{{}, buffer.size()};
        }
        const error_code ec = co_await flush();
        co_return IoResult{ec, ec ? 0 : buffer.size()};
    }

    // The whole of it is taken at once, into the output buffer, with room
    // for its records made in one step.
    asio::awaitable<IoResult> write_all_parts(std::span<const asio::const_buffer> parts) override {
        std::size_t total = 0;
        for (const auto& part : parts) total += part.size();
        if (total == 0) co_return IoResult{};
        Step s = step([&](Step& st) {
            std::string& to = output_.sending ? output_.overflow : output_.pending;
            reserve_for(to, total + (total / kRecordPlaintext + parts.size()) * kRecordOverhead);
            st.ret = 1;
            for (const auto& part : parts) {
                if (part.size() == 0) continue;
                st.ret = SSL_write_ex(ssl_.get(), part.data(), part.size(), &st.bytes);
                if (st.ret != 1) break;
            }
        });
        if (s.ret != 1) co_return IoResult{s.ec ? s.ec : error_code(asio::error::connection_aborted), 0};
        const error_code ec = co_await flush();
        co_return IoResult{ec, ec ? 0 : total};
    }

    asio::awaitable<error_code> shutdown_write() override {
        step([this](Step& st) { st.ret = SSL_shutdown(ssl_.get()); });
        const error_code ec = co_await flush();
        const error_code transport_ec = co_await transport_->shutdown_write();
        co_return ec ? ec : transport_ec;
    }

    void close() noexcept override { transport_->close(); }
    void abort() noexcept override { transport_->abort(); }
    bool watch_peer_end(std::function<void()> on_change) override {
        return transport_->watch_peer_end(std::move(on_change));
    }
    void unwatch_peer_end() noexcept override { transport_->unwatch_peer_end(); }
    // The transport's unread bytes, and those taken in here and not yet
    // decrypted, are records: data for certain where decrypted bytes wait
    // or where there are more than a closing record holds; fewer may be
    // only the close_notify a peer sends as it closes. Behind a close_notify
    // taken in already, nothing more is data. The count is at most what the
    // records hold (at least what is there where a record is partly taken
    // in).
    std::optional<net::PeerEnd> peer_end_now() override {
        auto end = transport_->peer_end_now();
        if (!end || end->reset) return end;
        std::lock_guard lock(m_);
        const int pending = SSL_pending(ssl_.get());
        const std::uint64_t decrypted = pending > 0 ? static_cast<std::uint64_t>(pending) : 0;
        const bool closed = (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
        std::uint64_t records = closed ? 0 : end->unread + BIO_ctrl_pending(in_);
        // Part of a record taken in by OpenSSL and not yet decrypted: no
        // count of it is given, only that it is there.
        if (!closed && pending <= 0 && SSL_has_pending(ssl_.get()) == 1) records += kRecordMax;
        end->unread = decrypted + records;
        end->unread_is_data = decrypted > 0 || records > kClosingRecordMax;
        return end;
    }

private:
    // The thread's error queue is emptied around each call into OpenSSL, so
    // that SSL_get_error reads this call's outcome and none of its errors
    // stay behind. Clearing an empty queue costs about 2,000 instructions
    // (every slot is visited); looking at it first costs a fraction.
    static void clear_errors() noexcept {
        if (ERR_peek_error() != 0) ERR_clear_error();
    }

    template <class F>
    Step step(F call) {
        Step s;
        std::lock_guard lock(m_);
        clear_errors();
        call(s);
        if (s.ret != 1) {
            s.error = SSL_get_error(ssl_.get(), s.ret);
            if (s.error == SSL_ERROR_SSL) {
                const unsigned long code = ERR_peek_last_error();
                // OpenSSL 3 reports a peer that stopped without close_notify
                // this way; older versions as SSL_ERROR_SYSCALL.
                s.peer_ended = input_ended_ && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
                s.ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
                s.text = take_error_reasons("TLS protocol error");
            } else if (s.error == SSL_ERROR_SYSCALL) {
                s.peer_ended = input_ended_;
                s.text = input_ended_ ? "connection closed during the handshake" : take_error_reasons("TLS I/O error");
            }
        }
        clear_errors();
        s.output = output_.unsent() > 0;
        return s;
    }

    HandshakeError transport_error(const error_code& ec) const {
        HandshakeError e;
        e.ec = ec;
        e.closed = ec == asio::error::eof;
        e.message = e.closed ? "connection closed during the handshake" : ec.message();
        e.verify_result = SSL_get_verify_result(ssl_.get());
        return e;
    }

    // Sends every record waiting in the output buffer, in order. While its
    // records are written, OpenSSL's further output (the other side's: a
    // read that answers a key update) goes to the overflow, sent next.
    asio::awaitable<error_code> flush() {
        auto guard = co_await write_lock_.lock();
        for (;;) {
            {
                std::lock_guard lock(m_);
                if (output_.pending.empty()) {
                    if (output_.overflow.empty()) break;
                    output_.pending.swap(output_.overflow);
                }
                output_.sending = true;
            }
            // Nobody else touches `pending` while `sending` is set.
            IoResult r = co_await transport_->write_all(asio::buffer(output_.pending));
            {
                std::lock_guard lock(m_);
                output_.sending = false;
                output_.pending.clear();  // its capacity stays for the next records
                // but for a rare large write's: an idle connection holds no more than this.
                if (output_.pending.capacity() > kKeptOutputBytes) std::string().swap(output_.pending);
                if (!output_.overflow.empty()) {
                    output_.pending.append(output_.overflow);
                    output_.overflow.clear();
                }
            }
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
    OutputBuffer output_;  // before ssl_: its BIO points here
    SslPtr ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    net::BoxedStream transport_;
    runtime::AsyncMutex write_lock_;
    std::array<std::uint8_t, kReadChunk> read_buf_{};  // the reading side's only
    bool input_ended_ = false;                         // reading side only
};

tl::expected<std::unique_ptr<MemoryTlsStream>, SetupError> new_stream(SSL_CTX* ctx, net::BoxedStream transport,
                                                                      bool server) {
    ERR_clear_error();
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) return tl::make_unexpected(SetupError{false, take_error_reasons("cannot set up a TLS session")});
    auto stream = std::make_unique<MemoryTlsStream>(std::move(ssl), std::move(transport), server);
    if (!stream->usable()) {
        return tl::make_unexpected(SetupError{false, take_error_reasons("cannot set up a TLS session")});
    }
    return stream;
}

}  // namespace

tl::expected<std::unique_ptr<TlsStream>, SetupError> client_stream(const std::shared_ptr<const ClientContext>& context,
                                                                   net::BoxedStream transport, const PeerName& peer) {
    auto stream = new_stream(context->native(), std::move(transport), false);
    if (!stream) return tl::make_unexpected(std::move(stream.error()));
    SSL* ssl = (*stream)->native();
    bool ok;
    if (peer.is_ip) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.name.c_str()) == 1;
    } else {
        ok = !peer.name.empty() && SSL_set_tlsext_host_name(ssl, peer.name.c_str()) == 1 &&
             SSL_set1_host(ssl, peer.name.c_str()) == 1;
    }
    if (!ok) return tl::make_unexpected(SetupError{true, take_error_reasons("cannot check the server name")});
    return std::unique_ptr<TlsStream>(std::move(*stream));
}

tl::expected<std::unique_ptr<TlsStream>, SetupError> server_stream(const std::shared_ptr<const ServerContext>& context,
                                                                   net::BoxedStream transport) {
    auto stream = new_stream(context->native(), std::move(transport), true);
    if (!stream) return tl::make_unexpected(std::move(stream.error()));
    return std::unique_ptr<TlsStream>(std::move(*stream));
}

}  // namespace velder::tls
