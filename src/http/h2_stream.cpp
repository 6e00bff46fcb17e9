#include "http/h2_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>

namespace velder::http {

namespace asio = boost::asio;

namespace {

// Queued DATA beyond this waits until nghttp2 took some (flow control).
constexpr std::size_t kMaxQueuedBytes = 64 * 1024;
// Bytes queued at once beyond the mark: a frame's worth.
constexpr std::size_t kFrameBytes = 16 * 1024;

Error stream_ended(const H2Stream& s) {
    if (s.fault) return make_error(ErrorKind::Closed, *s.fault);
    return make_error(ErrorKind::Closed, "the stream was reset (HTTP/2 error " + std::to_string(s.close_code) + ")");
}

std::string lower(std::string_view name) {
    std::string out(name);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The fields of a head as HTTP/2 carries them, moved out of `fields`: names
// in lower case, connection-specific fields left out.
void append_h2_fields(HeaderList& out, HeaderList fields, bool drop_length) {
    // Views into the Connection fields' values, which are never moved.
    const auto named = list_items(fields, "connection");
    out.reserve(out.size() + fields.size() + 1);
    for (auto& f : fields) {
        std::string& name = f.name;
        for (auto& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
            name == "transfer-encoding" || name == "upgrade" || name == "host" ||
            std::any_of(named.begin(), named.end(), [&name](std::string_view item) { return field_name_equals(item, name); })) {
            continue;
        }
        if (name == "te" && f.value != "trailers") continue;
        if (drop_length && name == "content-length") continue;
        out.append(std::move(name), std::move(f.value));
    }
}

// Queues `bytes` as DATA of the stream, a slice at a time: the queue holds
// at most kMaxQueuedBytes and a frame, however large the piece, and this
// returns once it holds no more than kMaxQueuedBytes, so the writer's next
// piece waits for room. False when the stream closed first.
asio::awaitable<bool> queue_data(H2Connection& conn, const std::shared_ptr<H2Stream>& stream,
                                 std::shared_ptr<H2StreamSignals>& signals, std::string_view bytes) {
    auto& session = conn.session();
    for (;;) {
        const std::size_t pending = H2Session::pending_output(*stream);
        const std::size_t room = pending < kMaxQueuedBytes ? kMaxQueuedBytes - pending : 0;
        const std::size_t n = std::min(bytes.size(), room + kFrameBytes);
        session.send_data(*stream, bytes.substr(0, n), false);
        bytes.remove_prefix(n);
        conn.flush();
        while (H2Session::pending_output(*stream) > kMaxQueuedBytes && !stream->closed) {
            if (!signals) signals = conn.watch(stream);  // watched once the writer has to wait
            co_await signals->writable.notified();
        }
        if (stream->closed) co_return bytes.empty() && H2Session::pending_output(*stream) == 0;
        if (bytes.empty()) co_return true;
    }
}

// Sends a body as DATA, waiting while too much is queued; ends the stream
// (with the body's trailers, if any).
asio::awaitable<tl::expected<void, Error>> send_body(std::shared_ptr<H2Connection> conn,
                                                     std::shared_ptr<H2Stream> stream, Body body) {
    using Result = tl::expected<void, Error>;
    std::shared_ptr<H2StreamSignals> signals;  // watched once the body has to wait
    auto& session = conn->session();
    for (;;) {
        auto now = body.next_now();
        auto piece = now ? std::move(*now) : co_await body.next();
        if (!piece) {
            session.reset(*stream, kH2InternalError);
            conn->flush();
            co_return Result(tl::make_unexpected(std::move(piece.error())));
        }
        if (!*piece) break;
        if (!co_await queue_data(*conn, stream, signals, **piece) || stream->closed) {
            co_return Result(tl::make_unexpected(stream_ended(*stream)));
        }
    }
    for (const auto& t : std::as_const(body).trailers()) stream->out_trailers.append(lower(t.name), t.value);
    session.send_data(*stream, {}, true);
    conn->flush();
    co_return Result{};
}

// A body that goes out as no DATA (its response ends with its head) is
// still read to its end, not dropped: an answer the server gave while it
// reads the request body on ends only once that body has gone to it, and
// fails where that did (the server broke the upload off).
asio::awaitable<tl::expected<void, Error>> read_to_end(Body body) {
    if (!body.streaming()) co_return tl::expected<void, Error>{};
    for (;;) {
        auto now = body.next_now();
        auto piece = now ? std::move(*now) : co_await body.next();
        if (!piece) co_return tl::expected<void, Error>(tl::make_unexpected(std::move(piece.error())));
        if (!*piece) co_return tl::expected<void, Error>{};
    }
}

// The DATA of a stream, pulled by its reader. A piece is at most
// H2HeldData::kMaxBytes (14 KiB), taken from the stream as it is held (no
// copy):
// what a reader holds while it waits to pass a piece on (a slow server)
// stays small, and the rest waits under flow control. A piece stays counted
// as held (and its window closed) until the reader asks for the next one:
// its writer does so only once the piece is written on (the server's
// socket took it), so a stalled server holds the piece within the bound.
// What the reader leaves when it goes is given back.
class H2Source final : public BodySource {
public:
    H2Source(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream, std::optional<std::uint64_t> length)
        : conn_(std::move(conn)),
          stream_(std::move(stream)),
          signals_(conn_->watch(stream_)),
          length_(length),
          tunnel_(stream_->pseudo_field(":method") == "CONNECT") {}
    ~H2Source() override {
        // A CONNECT stream's DATA goes on to its tunnel (h2_byte_stream).
        if (tunnel_) return;
        conn_->session().release(*stream_);
        conn_->flush();
    }
    H2Source(const H2Source&) = delete;
    H2Source& operator=(const H2Source&) = delete;

    asio::awaitable<PieceResult> read() override {
        if (handed_ > 0) {
            conn_->session().consume(*stream_, handed_);
            handed_ = 0;
            conn_->flush();
        }
        for (;;) {
            H2Stream& s = *stream_;
            // The bytes that complete the announced length are held until
            // the stream ends: DATA beyond the length, or an end short of
            // it, resets the stream instead, and then no reader has seen a
            // whole body (and no server a whole request) that was not one.
            const std::size_t available = s.data.size();
            const bool completes = length_ && delivered_ + available >= *length_;
            if (available > 0 && (s.end_stream || !completes)) {
                std::string piece = s.data.take_front();
                delivered_ += piece.size();
                handed_ = piece.size();
                co_return std::optional<std::string>(std::move(piece));
            }
            if (s.end_stream) co_return std::optional<std::string>();
            if (s.closed || s.fault) co_return tl::make_unexpected(stream_ended(s));
            co_await signals_->readable.notified();
        }
    }
    std::optional<std::uint64_t> length() const override { return length_; }
    HeaderList take_trailers() override { return std::move(stream_->trailers); }

private:
    std::shared_ptr<H2Connection> conn_;
    std::shared_ptr<H2Stream> stream_;
    std::shared_ptr<H2StreamSignals> signals_;
    std::optional<std::uint64_t> length_;
    std::uint64_t delivered_ = 0;  // bytes handed to the reader
    std::size_t handed_ = 0;       // of them, the last piece's: still counted as held
    const bool tunnel_;
};

Body body_of(const std::shared_ptr<H2Connection>& conn, const std::shared_ptr<H2Stream>& stream) {
    if (stream->head_ended_stream) return Body();
    return Body::from(std::make_unique<H2Source>(conn, stream, content_length_of(stream->head)));
}

// RST_STREAM NO_ERROR once our END_STREAM is out (at once when it is),
// unless the stream closed or the peer ended its side before that.
void reset_once_ended(const std::shared_ptr<H2Connection>& conn, H2Stream& stream) {
    if (stream.end_sent) {
        conn->session().reset(stream, kH2NoError);
        return;
    }
    // The session calls on_change when our END_STREAM is sent; the watch it
    // served until now (the byte stream's own) goes on being told.
    stream.on_change = [weak = std::weak_ptr<H2Connection>(conn), s = &stream, before = std::move(stream.on_change),
                        done = false]() mutable {
        if (before) before();
        if (done || !s->end_sent) return;
        done = true;
        if (s->closed || s->end_stream) return;
        if (auto c = weak.lock()) {
            c->session().reset(*s, kH2NoError);
            c->flush();
        }
    };
}

class H2ByteStream final : public net::ByteStream {
public:
    H2ByteStream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream)
        : conn_(std::move(conn)), stream_(std::move(stream)), signals_(conn_->watch(stream_)) {}
    ~H2ByteStream() override { close(); }

    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        for (;;) {
            auto now = try_read_some(buffer);
            if (now.ec != asio::error::would_block) co_return now;
            co_await signals_->readable.notified();
        }
    }

    net::IoResult try_read_some(asio::mutable_buffer buffer) override {
        H2Stream& s = *stream_;
        if (buffer.size() == 0) return {};
        if (!s.data.empty()) {
            const std::size_t n = s.data.copy_out(static_cast<char*>(buffer.data()), buffer.size());
            conn_->session().consume(s, n);
            conn_->flush();
            return net::IoResult{{}, n};
        }
        if (s.end_stream) return net::IoResult{asio::error::eof, 0};
        if (s.closed || s.fault) return net::IoResult{asio::error::connection_reset, 0};
        return net::IoResult{asio::error::would_block, 0};
    }

    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        H2Stream& s = *stream_;
        if (s.closed || s.out_end) co_return net::IoResult{asio::error::broken_pipe, 0};
        if (!co_await queue_data(*conn_, stream_, signals_,
                                 std::string_view(static_cast<const char*>(buffer.data()), buffer.size()))) {
            co_return net::IoResult{asio::error::broken_pipe, 0};
        }
        co_return net::IoResult{{}, buffer.size()};
    }

    asio::awaitable<boost::system::error_code> shutdown_write() override {
        if (stream_->closed) co_return boost::system::error_code(asio::error::broken_pipe);
        conn_->session().send_data(*stream_, {}, true);
        conn_->flush();
        co_return boost::system::error_code();
    }

    void close() noexcept override {
        if (closed_) return;
        closed_ = true;
        H2Stream& s = *stream_;
        if (!s.closed) {
            // As a socket's close: what was written goes out first, then our
            // END_STREAM. A reset now would overtake the queued DATA (nghttp2
            // sends control frames first) and lose the tunnel's last bytes.
            if (!s.out_end) conn_->session().send_data(s, {}, true);
            // A peer still sending is told to stop, once our end is out.
            if (!s.end_stream) reset_once_ended(conn_, s);
        }
        conn_->session().release(s);
        conn_->flush();
        stream_->on_change();  // wakes a pending read or write
    }

private:
    std::shared_ptr<H2Connection> conn_;
    std::shared_ptr<H2Stream> stream_;
    std::shared_ptr<H2StreamSignals> signals_;
    bool closed_ = false;
};

}  // namespace

Request h2_request(const std::shared_ptr<H2Connection>& conn, const std::shared_ptr<H2Stream>& stream) {
    Request request;
    const auto& p = stream->pseudo;
    request.head.method = std::string(p.get(":method").value_or(""));
    if (const auto authority = p.get(":authority")) request.head.authority = std::string(*authority);
    if (const auto scheme = p.get(":scheme")) request.head.scheme = std::string(*scheme);
    request.head.target = request.head.method == "CONNECT" && !p.contains(":path")
                              ? request.head.authority.value_or("")
                              : std::string(p.get(":path").value_or(""));
    request.head.version = 20;
    request.body = body_of(conn, stream);
    stream->announced_empty_body = content_length_of(stream->head) == std::optional<std::uint64_t>(0);
    // The request owns its fields from here: the stream does not keep a copy
    // for as long as its exchange lasts.
    request.head.headers = std::move(stream->head);
    stream->head = HeaderList();
    return request;
}

asio::awaitable<bool> h2_await_announced_empty_body(std::shared_ptr<H2Connection> conn,
                                                    std::shared_ptr<H2Stream> stream) {
    if (stream->head_ended_stream || !stream->announced_empty_body) co_return true;
    auto signals = conn->watch(stream);
    while (!stream->end_stream) {
        if (stream->closed || stream->fault) co_return false;
        co_await signals->readable.notified();
    }
    co_return true;
}

asio::awaitable<tl::expected<void, Error>> h2_write_response(std::shared_ptr<H2Connection> conn,
                                                             std::shared_ptr<H2Stream> stream, Response&& response) {
    using Result = tl::expected<void, Error>;
    const unsigned status = response.head.status;
    const bool head_request = stream->pseudo.get(":method") == "HEAD";
    // A 2xx to CONNECT opens the tunnel: DATA flows through h2_byte_stream.
    const bool tunnel = stream->pseudo.get(":method") == "CONNECT" && status >= 200 && status < 300;
    const bool no_body = head_request || tunnel || status == 204 || status == 304 || status < 200;
    Body unsent;
    if (no_body) unsent = std::move(response.body);
    const auto length = response.body.present() ? response.body.length() : std::optional<std::uint64_t>(0);
    HeaderList fields;
    fields.reserve(response.head.headers.size() + 2);
    fields.append(":status", std::to_string(status));
    // Content-Length: the server's stays on answers to HEAD and on 304,
    // where it describes the representation; 1xx, 204 and a 2xx to CONNECT
    // never carry one; a body sent carries its own length, never one that
    // it contradicts.
    const bool describes_representation = (head_request || status == 304) && !tunnel && status >= 200 && status != 204;
    append_h2_fields(fields, std::move(response.head.headers), !describes_representation);
    if (!no_body && length) fields.append("content-length", std::to_string(*length));
    const bool has_body =
        tunnel || (!no_body && response.body.present() && (length != 0 || !std::as_const(response.body).trailers().empty()));
    if (auto submitted = conn->session().submit_response(*stream, fields, has_body); !submitted) {
        co_return Result(tl::make_unexpected(make_error(ErrorKind::Unusable, submitted.error())));
    }
    conn->flush();
    if (tunnel) co_return Result{};
    if (!has_body) {
        const bool request_pending = !stream->end_stream && !stream->closed;
        auto drained = co_await read_to_end(no_body ? std::move(unsent) : std::move(response.body));
        if (!drained) {
            // The answer went out whole, but what it answered broke off: the
            // client hears it as an error, not as the end of its upload.
            if (!stream->closed) {
                conn->session().reset(*stream, kH2InternalError);
                conn->flush();
            }
            co_return Result(tl::make_unexpected(std::move(drained.error())));
        }
        if (request_pending && stream->closed && stream->end_stream) {
            // The request body ended after the response, its END_STREAM
            // closing the stream: the client hears from us once more, as
            // some (curl 7.88) notice the stream closed only when they
            // read something after it.
            conn->session().signal_peer();
            conn->flush();
        }
        co_return Result{};
    }
    co_return co_await send_body(conn, stream, std::move(response.body));
}

asio::awaitable<void> h2_stop_request_body(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream) {
    // A reset queued before the end of the response went out could overtake
    // it (nghttp2 sends control frames first) and cut the response short.
    if (!stream->closed && !stream->end_stream && !stream->end_sent) {
        auto signals = conn->watch(stream);
        while (!stream->closed && !stream->end_stream && !stream->end_sent) co_await signals->writable.notified();
    }
    if (stream->closed || stream->end_stream) co_return;
    conn->session().reset(*stream, kH2NoError);
    conn->flush();
}

asio::awaitable<tl::expected<std::shared_ptr<H2Stream>, Error>> h2_send_request(std::shared_ptr<H2Connection> conn,
                                                                               Request request) {
    using Result = tl::expected<std::shared_ptr<H2Stream>, Error>;
    const auto& head = request.head;
    const bool connect = head.method == "CONNECT";
    HeaderList fields;
    fields.reserve(head.headers.size() + 5);
    fields.append(":method", head.method);
    if (!connect) fields.append(":scheme", head.scheme.value_or("https"));
    std::string authority = head.authority.value_or(std::string(head.headers.get("host").value_or("")));
    fields.append(":authority", std::move(authority));
    if (!connect) fields.append(":path", head.target);
    const auto length = request.body.present() ? request.body.length() : std::optional<std::uint64_t>(0);
    append_h2_fields(fields, std::move(request.head.headers), true);
    if (request.body.present() && length && !connect) fields.append("content-length", std::to_string(*length));
    const bool has_body = connect || (request.body.present() && length != 0);
    auto stream = conn->session().submit_request(fields, has_body);
    if (!stream) co_return Result(tl::make_unexpected(make_error(ErrorKind::Unusable, stream.error())));
    conn->flush();
    if (has_body && !connect) {
        auto sent = co_await send_body(conn, *stream, std::move(request.body));
        if (!sent) co_return Result(tl::make_unexpected(std::move(sent.error())));
    }
    co_return std::move(*stream);
}

asio::awaitable<tl::expected<Response, Error>> h2_read_response(std::shared_ptr<H2Connection> conn,
                                                                std::shared_ptr<H2Stream> stream) {
    using Result = tl::expected<Response, Error>;
    std::shared_ptr<H2StreamSignals> signals;  // watched once the head has to be waited for
    while (!stream->head_received) {
        if (stream->closed || stream->fault) co_return Result(tl::make_unexpected(stream_ended(*stream)));
        if (!signals) signals = conn->watch(stream);
        co_await signals->readable.notified();
    }
    Response response;
    response.head.status = static_cast<std::uint16_t>(stream->status());
    response.head.version = 20;
    response.head.headers = stream->head;
    response.body = body_of(conn, stream);
    co_return response;
}

net::BoxedStream h2_byte_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream) {
    return std::make_unique<H2ByteStream>(std::move(conn), std::move(stream));
}

}  // namespace velder::http
