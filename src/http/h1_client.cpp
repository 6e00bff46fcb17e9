#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "http/h1_codec.hpp"
#include "http/h1_wire.hpp"

namespace velder::http {

namespace asio = boost::asio;
using detail::Framing;

namespace {

bool is_framing_field(const Header& h) {
    return field_name_equals(h.name, "content-length") || field_name_equals(h.name, "transfer-encoding");
}

asio::awaitable<tl::expected<void, Error>> failed_at_once(Error error) { co_return tl::make_unexpected(std::move(error)); }

bool is_token_char_free_of_space(std::string_view s) {
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return false;
    }
    return !s.empty();
}

}  // namespace

H1Client::H1Client(net::BoxedStream stream, H1Limits limits)
    : wire_(std::make_shared<detail::Wire>(std::move(stream), limits)) {}

H1Client::~H1Client() = default;

// Not a coroutine itself: the head is built at once, and only the writing
// has a frame (a small one).
asio::awaitable<tl::expected<void, Error>> H1Client::write_request(const RequestHead& head, Body body) {
    if (!is_valid_field_name(head.method)) return failed_at_once(make_error(ErrorKind::Protocol, "invalid HTTP method"));
    if (!is_token_char_free_of_space(head.target)) {
        return failed_at_once(make_error(ErrorKind::Protocol, "invalid request target"));
    }
    head_request_ = head.method == "HEAD";
    connect_request_ = head.method == "CONNECT";
    std::string out = detail::reuse_buffer(out_spare_);
    // The body's length, asked once: it may be asked through several layers.
    const auto length = body.present() ? body.length() : std::nullopt;
    out.reserve(detail::head_bytes_hint(head.method.size() + head.target.size() + 11, head.headers, length));
    // The request line in one growth and plain copies: written for every request.
    const std::string_view version = head.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    const std::size_t at = out.size();
    out.resize(at + head.method.size() + 1 + head.target.size() + version.size());
    char* p = out.data() + at;
    std::memcpy(p, head.method.data(), head.method.size());
    p += head.method.size();
    *p++ = ' ';
    std::memcpy(p, head.target.data(), head.target.size());
    p += head.target.size();
    std::memcpy(p, version.data(), version.size());
    if (auto ok = detail::append_fields(out, head.headers, is_framing_field); !ok) {
        return failed_at_once(std::move(ok.error()));
    }
    Framing framing = Framing::None;
    if (body.present()) {
        if (length) {
            framing = Framing::Length;
            detail::append_content_length(out, *length);
        } else {
            framing = Framing::Chunked;
            out += "transfer-encoding: chunked\r\n";
        }
    }
    out += "\r\n";
    return send_request(detail::Outgoing(std::move(out), std::move(body), framing, length));
}

namespace {

// The message went out whole at once (start_request).
constexpr std::size_t kSentWhole = std::numeric_limits<std::size_t>::max();

// What a request's write does without waiting, outside send_request's frame:
// takes the body's pieces that are there, and when the message is then
// whole, writes what the stream takes at once. `sent`: what of `out` went, or
// kSentWhole when that write decided the outcome.
[[gnu::noinline]] tl::expected<void, Error> start_request(net::ByteStream& stream, detail::Outgoing& message,
                                                          std::size_t& sent) {
    auto written = detail::take_ready(message);
    if (!written || !message.whole) return written;
    if (auto now = detail::write_now(stream, message.out, sent)) {
        sent = kSentWhole;
        return std::move(*now);
    }
    return written;
}

}  // namespace

asio::awaitable<tl::expected<void, Error>> H1Client::send_request(detail::Outgoing message) {
    // A message whose body is there at once goes out in one write from this
    // frame.
    std::size_t sent = 0;
    tl::expected<void, Error> written = start_request(wire_->stream(), message, sent);
    if (written && message.whole && sent != kSentWhole) {
        written = detail::written(co_await wire_->stream().write_all(asio::buffer(message.out) + sent));
    } else if (written && !message.whole) {
        written = co_await detail::write_rest(wire_->stream(), message);
    }
    if (!written) keep_alive_ = false;
    detail::keep_buffer(out_spare_, message.out);
    co_return written;
}

asio::awaitable<tl::expected<Response, Error>> H1Client::read_response() {
    std::optional<tl::expected<Response, Error>> out;
    co_await read_response_into(out);
    co_return std::move(*out);
}

asio::awaitable<void> H1Client::read_response_into(std::optional<tl::expected<Response, Error>>& out) {
    const bool head_request = head_request_;
    const bool connect = connect_request_;
    answer_began_ = false;
    answer_says_close_ = false;
    for (;;) {
        auto head = wire_->begin_head(false, head_request, connect);
        while (head && !*head && wire_->head_wants_read()) {
            read_into_head(head, co_await wire_->stream().read_some(wire_->read_space()));
        }
        if (interim(head)) continue;
        set_response(out, head, head_request, connect);
        co_return;
    }
}

void H1Client::read_into_head(tl::expected<bool, Error>& head, const net::IoResult& io) { head = wire_->head_read(io); }

// Interim responses (100 Continue, 103 Early Hints) precede the real one.
bool H1Client::interim(const tl::expected<bool, Error>& head) {
    if (!head || !*head) return false;
    const int status = wire_->head().status;
    if (status < 100 || status >= 200 || status == 101) return false;
    answer_began_ = true;
    return true;
}

void H1Client::set_response(std::optional<tl::expected<Response, Error>>& out, tl::expected<bool, Error>& head,
                            bool head_request, bool connect) {
    if (!head) {
        keep_alive_ = false;
        answer_began_ = answer_began_ || wire_->head_begun();
        out.emplace(tl::make_unexpected(std::move(head.error())));
        return;
    }
    if (!*head) {
        keep_alive_ = false;
        out.emplace(tl::make_unexpected(make_error(ErrorKind::Closed, "connection closed before message completed")));
        return;
    }
    auto& h = wire_->head();
    message_ = wire_->message();
    if (!h.keep_alive) keep_alive_ = false;
    answer_says_close_ = !h.keep_alive;
    if ((connect && h.status >= 200 && h.status < 300) || h.status == 101) {
        // The rest of the stream is no longer HTTP.
        wire_->end_message();
        keep_alive_ = false;
    }
    Response& response = *out.emplace();
    response.head.status = h.status;
    response.head.reason = std::move(h.reason);
    response.head.version = h.version;
    response.head.headers = std::move(h.headers);
    if (!wire_->complete()) {
        response.body = Body::from(detail::WireBody::make(wire_, message_, h.content_length));
    } else if (h.content_length && !head_request && h.status != 204 && h.status != 304) {
        response.body = Body::from(std::string());
    }
}

bool H1Client::reusable() const noexcept {
    return keep_alive_ && wire_->message() == message_ && wire_->complete() && !wire_->failed();
}

bool H1Client::idle_and_open() {
    if (!reusable() || !wire_->quiet()) {
        keep_alive_ = false;
        return false;
    }
    return true;
}

net::BoxedStream H1Client::take_stream() {
    keep_alive_ = false;
    return wire_->release();
}

void H1Client::close() noexcept {
    keep_alive_ = false;
    wire_->close();
}

}  // namespace velder::http
