// The only translation unit that instantiates Beast's HTTP parser.
#include "http/h1_wire.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/transfer_coding.hpp"

namespace velder::http::detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// The read that waits for the start of a message: connections may sit idle
// between messages for long, and thousands of them at once, so that wait
// holds a small buffer only.
constexpr std::size_t kIdleReadChunk = 512;
constexpr std::size_t kUsualFields = 12;

// What the parser callbacks collect of the current message.
struct Collected {
    WireHead head;
    bool head_done = false;
    HeaderList trailers;
    std::string piece;  // body bytes of the last put
    std::size_t fields = 0;
    std::optional<std::size_t> max_fields;
    bool too_many_fields = false;
    // Where the last chunk's line ends in the bytes of the put that read it:
    // the trailer section follows.
    const char* last_chunk_end = nullptr;

    void field(std::string_view name, std::string_view value, error_code& ec) {
        ++fields;
        if (max_fields && fields > *max_fields) {
            too_many_fields = true;
            ec = beast_http::error::header_limit;
            return;
        }
        if (!head_done) {
            // Most heads have a handful of fields: one allocation for them.
            if (fields == 1) head.headers.reserve(kUsualFields);
            head.headers.append_parsed(name, value);
        } else if (allowed_in_trailer(name)) {
            // Fields that had to be known before the content are dropped
            // from a trailer section: taken from there, they could change a
            // message's framing, destination or credentials after the head
            // was judged.
            trailers.append_copy(name, value);
        }
    }
};

}  // namespace

struct Wire::Parser {
    virtual ~Parser() = default;
    virtual std::size_t put(asio::const_buffer bytes, error_code& ec) = 0;
    virtual void put_eof(error_code& ec) = 0;
    virtual bool is_header_done() const = 0;
    virtual bool is_done() const = 0;
    virtual bool keep_alive() const = 0;
    virtual bool chunked() const = 0;
    virtual std::optional<std::uint64_t> content_length() const = 0;
    virtual void eager(bool on) = 0;
    Collected collected;
};

namespace {

template <bool IsRequest>
class ParserOf final : public Wire::Parser, private beast_http::basic_parser<IsRequest> {
    using base = beast_http::basic_parser<IsRequest>;

public:
    ParserOf(const H1Limits& limits, bool skip_body) {
        base::header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes, UINT32_MAX)));
        // Body limits are the wire's: Beast's would fail a head that only
        // announces a large body.
        base::body_limit(boost::none);
        if (skip_body) base::skip(true);
        collected.max_fields = limits.max_fields;
    }

    std::size_t put(asio::const_buffer bytes, error_code& ec) override { return base::put(bytes, ec); }
    void put_eof(error_code& ec) override { base::put_eof(ec); }
    bool is_header_done() const override { return base::is_header_done(); }
    bool is_done() const override { return base::is_done(); }
    bool keep_alive() const override { return base::keep_alive(); }
    bool chunked() const override { return base::chunked(); }
    std::optional<std::uint64_t> content_length() const override {
        const auto n = base::content_length();
        return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
    }
    void eager(bool on) override { base::eager(on); }

private:
    void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, error_code& ec) override {
        // Beast takes bytes above 0x7F in a target; a target is ASCII.
        for (const char c : target) {
            if (static_cast<unsigned char>(c) > 0x7E) {
                ec = beast_http::error::bad_target;
                return;
            }
        }
        collected.head.method = std::string(method.data(), method.size());
        collected.head.target = std::string(target.data(), target.size());
        collected.head.version = static_cast<Version>(version);
    }
    void on_response_impl(int code, boost::beast::string_view reason, int version, error_code&) override {
        collected.head.status = static_cast<std::uint16_t>(code);
        collected.head.reason = std::string(reason.data(), reason.size());
        collected.head.version = static_cast<Version>(version);
    }
    void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& ec) override {
        collected.field(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()), ec);
    }
    void on_header_impl(error_code&) override {
        collected.head_done = true;
        collected.fields = 0;  // the trailer section counts on its own
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
        collected.piece.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) override {
        // Beast takes any byte inside a quoted extension value.
        if (!valid_chunk_extensions(std::string_view(extensions.data(), extensions.size()))) {
            ec = beast_http::error::bad_chunk_extension;
            return;
        }
        if (size == 0) collected.last_chunk_end = extensions.data() + extensions.size();
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
        collected.piece.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

Error parse_error(const Wire::Parser& parser, const error_code& ec) {
    if (parser.collected.too_many_fields) {
        return make_error(ErrorKind::TooManyFields, "the message has more than " +
                                                        std::to_string(parser.collected.max_fields.value_or(0)) +
                                                        " header fields",
                          ec);
    }
    if (ec == beast_http::error::header_limit) return make_error(ErrorKind::HeadTooLarge, "header fields are too large", ec);
    return make_error(ErrorKind::Protocol, ec.message(), ec);
}

Error closed_early() { return make_error(ErrorKind::Closed, "connection closed before message completed"); }

// Whether these bytes of a head, taken after `before`, fold a field line
// (a line that starts with a blank).
bool folds(std::string_view taken, char before) noexcept {
    if (before == '\n' && (taken.front() == ' ' || taken.front() == '\t')) return true;
    const char* p = taken.data();
    const char* const end = p + taken.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
        if (++p == end) break;
        if (*p == ' ' || *p == '\t') return true;
    }
    return false;
}

}  // namespace

Wire::Wire(net::BoxedStream stream, H1Limits limits) : stream_(std::move(stream)), limits_(limits) {}

Wire::~Wire() = default;

asio::mutable_buffer Wire::prepare_read(bool idle) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > kReadChunk) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    std::size_t chunk = kReadChunk;
    if (idle && buffer_.empty()) {
        // Give back what the last message grew; a buffer no larger than the
        // idle read's is kept (no allocation per message).
        if (buffer_.capacity() > kIdleReadChunk) ReadBuffer().swap(buffer_);
        chunk = kIdleReadChunk;
    }
    read_at_ = buffer_.size();
    buffer_.resize(read_at_ + chunk);
    return asio::buffer(buffer_.data() + read_at_, chunk);
}

tl::expected<bool, Error> Wire::took(const net::IoResult& io) {
    buffer_.resize(read_at_ + io.bytes);
    if (io.ec == asio::error::eof) {
        eof_ = true;
        return io.bytes > 0;
    }
    if (io.ec) {
        failed_ = true;
        return tl::make_unexpected(make_error(ErrorKind::Io, io.ec.message(), io.ec));
    }
    return true;
}

void Wire::new_parser(bool request, bool skip_body) {
    // The last message's parser, of the same kind, is made anew in its place:
    // no allocation per message.
    if (parser_ && parser_request_ == request) {
        Parser* old = parser_.release();
        if (request) {
            auto* p = static_cast<ParserOf<true>*>(old);
            std::destroy_at(p);
            parser_.reset(std::construct_at(p, limits_, skip_body));
        } else {
            auto* p = static_cast<ParserOf<false>*>(old);
            std::destroy_at(p);
            parser_.reset(std::construct_at(p, limits_, skip_body));
        }
        return;
    }
    if (request) {
        parser_ = std::make_unique<ParserOf<true>>(limits_, skip_body);
    } else {
        parser_ = std::make_unique<ParserOf<false>>(limits_, skip_body);
    }
    parser_request_ = request;
}

tl::expected<bool, Error> Wire::begin_head(bool request, bool skip_body, bool connect) {
    head_wants_read_ = false;
    if (failed_ || !complete_) {
        return tl::make_unexpected(make_error(ErrorKind::Unusable, "the previous message did not end cleanly"));
    }
    new_parser(request, skip_body);
    if (spare_fields_.capacity() > 0) {
        parser_->collected.head.headers = std::move(spare_fields_);
        spare_fields_ = HeaderList();
    }
    ++message_;
    complete_ = false;
    body_bytes_ = 0;
    parser_->eager(false);
    head_request_ = request;
    head_skip_body_ = skip_body;
    head_connect_ = connect;
    head_seen_ = 0;
    head_folded_ = false;
    head_last_ = '\0';
    return parse_head();
}

tl::expected<bool, Error> Wire::head_read(const net::IoResult& io) {
    head_wants_read_ = false;
    auto more = took(io);
    if (!more) return tl::make_unexpected(std::move(more.error()));
    if (*more) return parse_head();
    failed_ = true;
    // Nothing of a new message arrived: the peer is done.
    if (head_seen_ == 0 && start_ == buffer_.size()) return false;
    return tl::make_unexpected(closed_early());
}

tl::expected<bool, Error> Wire::parse_head() {
    const bool request = head_request_;
    for (;;) {
        // A server ignores empty lines before a request line (some clients
        // end a body with an extra CRLF). Only whole CRLF lines: a bare CR or
        // LF there is refused as the start of the request line; a CR that
        // ends the bytes so far waits for what follows.
        while (request && head_seen_ == 0 && buffer_.size() - start_ >= 2 && buffer_[start_] == '\r' &&
               buffer_[start_ + 1] == '\n') {
            start_ += 2;
        }
        if (start_ >= buffer_.size()) break;
        if (request && head_seen_ == 0 && buffer_.size() - start_ == 1 && buffer_[start_] == '\r') break;
        error_code ec;
        const auto used = parser_->put(asio::buffer(buffer_.data() + start_, buffer_.size() - start_), ec);
        const std::string_view taken(buffer_.data() + start_, used);
        start_ += used;
        head_seen_ += used;
        if (ec && ec != beast_http::error::need_more) {
            failed_ = true;
            return tl::make_unexpected(parse_error(*parser_, ec));
        }
        // Beast takes whole field lines as they arrive, so one head may be
        // taken over several puts: folding is looked for in each, and across
        // the seam. Only a request's matters (below).
        if (request && !taken.empty()) {
            head_folded_ = head_folded_ || folds(taken, head_last_);
            head_last_ = taken.back();
        }
        if (parser_->is_header_done()) {
            // Beast unfolds obsolete line folding; a server must refuse it
            // instead (a proxy would otherwise pass on a head its neighbours
            // read differently).
            if (request && head_folded_) {
                failed_ = true;
                return tl::make_unexpected(make_error(ErrorKind::Protocol, "obsolete line folding in a field"));
            }
            return finish_head();
        }
        if (ec || used == 0) break;
    }
    // More bytes are needed: the stream may have ended already.
    if (!eof_) {
        head_wants_read_ = true;
        return false;
    }
    failed_ = true;
    if (head_seen_ == 0 && start_ == buffer_.size()) return false;
    return tl::make_unexpected(closed_early());
}

tl::expected<bool, Error> Wire::finish_head() {
    WireHead& head = parser_->collected.head;
    head.keep_alive = parser_->keep_alive();
    head.content_length = parser_->content_length();
    complete_ = parser_->is_done();
    to_close_ = false;
    request_ = head_request_;
    const bool bodiless =
        head_skip_body_ || (!head_request_ && (head.status / 100 == 1 || head.status == 204 || head.status == 304 ||
                                               (head_connect_ && head.status / 100 == 2)));
    // A status code has three digits, the first of them 1 to 5 at least:
    // below 100 is no response class at all.
    if (!head_request_ && head.status < 100) {
        failed_ = true;
        return tl::make_unexpected(make_error(ErrorKind::Protocol, "invalid status code " + std::to_string(head.status),
                                              beast_http::error::bad_status));
    }
    auto framed = framing_of(head, head_request_, bodiless);
    if (!framed) {
        failed_ = true;
        return tl::make_unexpected(std::move(framed.error()));
    }
    return true;
}

WireHead& Wire::head() noexcept { return parser_->collected.head; }

// Transfer-Encoding decides the framing by its grammar; Beast's own reading
// of it (a token list that stops at the first thing it cannot read) is used
// only where the two agree.
tl::expected<void, Error> Wire::framing_of(WireHead& head, bool request, bool bodiless) {
    const auto refused = [](std::string text) {
        return tl::make_unexpected(make_error(ErrorKind::Protocol, std::move(text)));
    };
    auto codings = read_transfer_codings(head.headers);
    if (!codings) return refused(std::move(codings.error()));
    if (request && *codings) {
        // A request body whose length cannot be known: its end would be a
        // guess that the next hop may not share.
        if (head.version < 11) return refused("Transfer-Encoding in an HTTP/1.0 request");
        if (!(*codings)->chunked()) return refused("the transfer coding does not end in chunked");
        if ((*codings)->codings.size() > 1) {
            return tl::make_unexpected(
                make_error(ErrorKind::Unsupported, "unsupported transfer coding " + (*codings)->others()));
        }
    }
    // An HTTP/1.0 message with transfer codings was likely passed on by
    // someone who did not apply them: its framing is not to be trusted
    // beyond this message.
    if (!request && *codings && head.version < 11) head.keep_alive = false;
    if (bodiless) return {};
    if (*codings && !(*codings)->chunked()) {
        // A response whose final coding is not chunked ends with the
        // connection, whatever length it also announces.
        to_close_ = true;
        complete_ = false;
        head.content_length.reset();
        head.keep_alive = false;
        return {};
    }
    if (parser_->chunked() != (*codings && (*codings)->chunked())) {
        return refused("Transfer-Encoding read two ways");
    }
    return {};
}

bool Wire::piece_ready(std::uint64_t message) const noexcept {
    if (message != message_ || complete_ || failed_) return true;
    // Read-ahead bytes of a body with a length (or one that runs to the end
    // of the stream) are a piece at once; a chunked body's may be no more
    // than part of a chunk header.
    return parser_ && (to_close_ || !parser_->chunked()) && start_ < buffer_.size();
}

// What the buffered bytes (and an end of the stream already seen) make of
// the body: a piece, its end or an error; nullopt when the stream must be
// read. Bytes the parser took before it asks for more stay taken: the next
// call goes on from there.
std::optional<PieceResult> Wire::piece_now(std::uint64_t message) {
    using Piece = std::optional<std::string>;
    if (message != message_) {
        return tl::make_unexpected(make_error(ErrorKind::Unusable, "the body belongs to an earlier message"));
    }
    if (complete_) return Piece();
    if (failed_) return tl::make_unexpected(make_error(ErrorKind::Unusable, "the connection failed"));
    const auto too_large = [this]() -> PieceResult {
        failed_ = true;
        return tl::make_unexpected(make_error(
            ErrorKind::BodyTooLarge, "the body is larger than " + std::to_string(*limits_.max_body_bytes) + " bytes"));
    };
    // Whatever length such a body's head announced does not count.
    if (to_close_) {
        // The body of a message that ends with the stream: whatever arrives.
        if (start_ == buffer_.size()) {
            if (!eof_) return std::nullopt;
            complete_ = true;
            return Piece();
        }
        std::string out(buffer_.data() + start_, buffer_.size() - start_);
        start_ = buffer_.size();
        body_bytes_ += out.size();
        if (limits_.max_body_bytes && body_bytes_ > *limits_.max_body_bytes) return too_large();
        return Piece(std::move(out));
    }
    if (body_bytes_ == 0 && limits_.max_body_bytes) {
        const auto announced = parser_->content_length();
        if (announced && *announced > *limits_.max_body_bytes) return too_large();
    }
    if (const auto length = parser_->chunked() ? std::nullopt : parser_->content_length()) {
        // A body of a known length is the bytes buffered, up to its end:
        // what the parser would give, taken without it (it is not asked
        // again for this message).
        const std::size_t buffered = buffer_.size() - start_;
        if (buffered == 0) {
            if (!eof_) return std::nullopt;
            failed_ = true;
            return tl::make_unexpected(closed_early());
        }
        const std::uint64_t left = *length - body_bytes_;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffered));
        std::string out(buffer_.data() + start_, take);
        start_ += take;
        body_bytes_ += take;
        if (take == left) complete_ = true;
        if (limits_.max_body_bytes && body_bytes_ > *limits_.max_body_bytes) return too_large();
        return Piece(std::move(out));
    }
    parser_->eager(true);
    auto& piece = parser_->collected.piece;
    for (;;) {
        // Never past the end of the message: what follows belongs to the
        // next message or to whoever takes the stream.
        // Beast 1.81 asserts when a chunked body that starts with its last
        // chunk is offered in fewer than 5 bytes ("0\r\n" then "0\r\n\r"),
        // where it only needs more: such a body is at least "0\r\n\r\n", so
        // a shorter start that may be the last chunk waits for more bytes
        // (or the end of the stream).
        const bool short_first_chunk = parser_->chunked() && body_bytes_ == 0 && start_ < buffer_.size() &&
                                       buffer_.size() - start_ < 5 && buffer_[start_] == '0';
        if (!parser_->is_done() && start_ < buffer_.size() && !short_first_chunk) {
            error_code ec;
            const auto used = parser_->put(asio::buffer(buffer_.data() + start_, buffer_.size() - start_), ec);
            start_ += used;
            if (ec && ec != beast_http::error::need_more) {
                failed_ = true;
                return tl::make_unexpected(parse_error(*parser_, ec));
            }
            if (const char* from = std::exchange(parser_->collected.last_chunk_end, nullptr); from != nullptr) {
                // Beast unfolds obsolete line folding in a trailer section as
                // in a head: a request's is refused as its head's would be.
                const std::string_view trailer(from, static_cast<std::size_t>(buffer_.data() + start_ - from));
                if (request_ && (trailer.find("\n ") != std::string_view::npos ||
                                 trailer.find("\n\t") != std::string_view::npos)) {
                    failed_ = true;
                    return tl::make_unexpected(make_error(ErrorKind::Protocol, "obsolete line folding in a trailer field"));
                }
            }
            if (piece.empty() && !parser_->is_done() && !ec && used > 0) continue;
        }
        if (parser_->is_done()) complete_ = true;
        if (!piece.empty()) {
            body_bytes_ += piece.size();
            if (limits_.max_body_bytes && body_bytes_ > *limits_.max_body_bytes) return too_large();
            std::string out = std::move(piece);
            piece.clear();
            return Piece(std::move(out));
        }
        if (complete_) return Piece();
        // Beast bounds a head but neither a chunk header nor a trailer
        // section: the bytes it has not taken yet are one of those, and
        // must not grow for as long as the peer sends.
        if (buffer_.size() - start_ >= limits_.max_head_bytes) {
            failed_ = true;
            return tl::make_unexpected(make_error(
                ErrorKind::HeadTooLarge, "a chunk header or the trailer section is larger than " +
                                             std::to_string(limits_.max_head_bytes) + " bytes"));
        }
        if (!eof_) return std::nullopt;
        // The end of the stream ends a body delimited by the close.
        error_code ec;
        parser_->put_eof(ec);
        if (ec == beast_http::error::partial_message) {
            failed_ = true;
            return tl::make_unexpected(closed_early());
        }
        if (ec) {
            failed_ = true;
            return tl::make_unexpected(parse_error(*parser_, ec));
        }
        complete_ = true;
        return Piece();
    }
}

asio::awaitable<PieceResult> Wire::read_piece(std::uint64_t message) {
    for (;;) {
        if (auto now = piece_now(message)) co_return std::move(*now);
        // An end of the stream is taken up by piece_now.
        if (auto more = took(co_await stream_->read_some(prepare_read(false))); !more) {
            co_return tl::make_unexpected(std::move(more.error()));
        }
    }
}

void Wire::reuse_fields(HeaderList&& fields) noexcept {
    // A list grown by an unusual head is not kept: its room would sit with
    // an idle connection.
    if (fields.capacity() > 2 * kUsualFields || fields.capacity() <= spare_fields_.capacity()) return;
    fields.clear();
    spare_fields_ = std::move(fields);
}

HeaderList Wire::take_trailers() {
    if (!parser_) return {};
    return std::move(parser_->collected.trailers);
}

net::BoxedStream Wire::release() {
    std::vector<std::uint8_t> ahead(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
    buffer_.clear();
    start_ = 0;
    failed_ = true;
    if (!stream_) return nullptr;
    return net::prepend(std::move(stream_), std::move(ahead));
}

std::optional<std::uint64_t> Wire::body_to_come(std::uint64_t message) const noexcept {
    if (message != message_ || failed_) return std::nullopt;
    if (complete_) return 0;
    if (!parser_ || to_close_ || parser_->chunked()) return std::nullopt;
    const auto length = parser_->content_length();
    if (!length) return std::nullopt;
    const std::uint64_t seen = body_bytes_ + parser_->collected.piece.size() + (buffer_.size() - start_);
    return *length > seen ? *length - seen : 0;
}

bool Wire::quiet() {
    if (!stream_ || failed_ || eof_ || start_ < buffer_.size()) return false;
    char probe[1];
    return stream_->try_read_some(asio::buffer(probe)).ec == asio::error::would_block;
}

void Wire::close() noexcept {
    failed_ = true;
    if (stream_) stream_->close();
}

std::unique_ptr<BodySource> WireBody::make(const std::shared_ptr<Wire>& wire, std::uint64_t message,
                                           std::optional<std::uint64_t> length) {
    // Built in place either way (nothing in the constructor throws): the
    // destroying delete below is the only way out.
    const bool in_room = !wire->body_room_taken_;
    void* memory = in_room ? static_cast<void*>(wire->body_room_) : ::operator new(sizeof(WireBody));
    auto* body = ::new (memory) WireBody(wire, message, length);
    body->in_wire_room_ = in_room;
    if (in_room) wire->body_room_taken_ = true;
    return std::unique_ptr<BodySource>(body);
}

void WireBody::operator delete(WireBody* body, std::destroying_delete_t) noexcept {
    if (!body->in_wire_room_) {
        body->~WireBody();
        ::operator delete(static_cast<void*>(body));
        return;
    }
    // The room is the wire's: the wire outlives the body's destruction.
    const std::shared_ptr<Wire> wire = std::move(body->wire_);
    body->~WireBody();
    wire->body_room_taken_ = false;
}

// The wire's own read, without a frame of this layer; wire_ keeps the wire
// for as long as this body, as a frame of it would.
asio::awaitable<PieceResult> WireBody::read() { return wire_->read_piece(message_); }

std::optional<PieceResult> WireBody::read_now() { return wire_->piece_now(message_); }

HeaderList WireBody::take_trailers() { return wire_->take_trailers(); }

bool WireBody::ready() const { return wire_->piece_ready(message_); }

}  // namespace velder::http::detail
