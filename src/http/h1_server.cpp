#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "http/h1_client_end.hpp"
#include "http/h1_codec.hpp"
#include "http/h1_wire.hpp"
#include "http/transfer_coding.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace velder::http {

namespace asio = boost::asio;
using detail::Framing;

namespace {

bool is_framing_field(const Header& h) {
    return field_name_equals(h.name, "content-length") || field_name_equals(h.name, "transfer-encoding");
}

tl::expected<void, Error> append_status_line(std::string& out, const ResponseHead& head) {
    if (head.status < 100 || head.status > 999) {
        return tl::make_unexpected(make_error(ErrorKind::Protocol, "invalid status code " + std::to_string(head.status)));
    }
    const std::string_view reason = head.reason.empty() ? reason_phrase(head.status) : std::string_view(head.reason);
    if (!is_valid_field_value(reason)) return tl::make_unexpected(make_error(ErrorKind::Protocol, "invalid reason phrase"));
    // One growth and plain copies: written for every response.
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    const std::size_t at = out.size();
    out.resize(at + kVersion.size() + 4 + reason.size() + 2);
    char* p = out.data() + at;
    std::memcpy(p, kVersion.data(), kVersion.size());
    p += kVersion.size();
    *p++ = static_cast<char>('0' + head.status / 100);
    *p++ = static_cast<char>('0' + head.status / 10 % 10);
    *p++ = static_cast<char>('0' + head.status % 10);
    *p++ = ' ';
    if (!reason.empty()) std::memcpy(p, reason.data(), reason.size());
    p += reason.size();
    *p++ = '\r';
    *p = '\n';
    return {};
}

}  // namespace

H1Server::H1Server(net::BoxedStream stream, H1Limits limits)
    : wire_(std::make_shared<detail::Wire>(std::move(stream), limits)),
      end_(std::make_shared<detail::ClientEnd>(wire_)) {}

H1Server::~H1Server() { end_->stop(); }

void H1Server::watch_peer(std::function<void(bool reset)> on_leave) { end_->watch(std::move(on_leave)); }

bool H1Server::peer_left() const noexcept { return end_->left(); }

asio::awaitable<tl::expected<std::optional<Request>, Error>> H1Server::read_request() {
    using Result = tl::expected<std::optional<Request>, Error>;
    if (!keep_alive_) co_return std::optional<Request>();
    // Until a head arrives, an answer (400, 431) is one to an HTTP/1.1 GET.
    method_head_ = false;
    method_connect_ = false;
    version_ = 11;
    request_keep_alive_ = false;
    request_had_body_ = false;
    end_->exchange_ends();
    auto head = wire_->begin_head(true, false);
    while (head && !*head && wire_->head_wants_read()) {
        auto io = co_await wire_->stream().read_some(wire_->read_space());
        head = wire_->head_read(io);
    }
    if (!head) {
        keep_alive_ = false;
        co_return Result(tl::make_unexpected(std::move(head.error())));
    }
    if (!*head) {
        keep_alive_ = false;
        co_return std::optional<Request>();
    }
    auto& h = wire_->head();
    message_ = wire_->message();
    end_->exchange_begins();
    method_head_ = h.method == "HEAD";
    method_connect_ = h.method == "CONNECT";
    version_ = h.version;
    request_keep_alive_ = h.keep_alive;
    // Built where it is handed out: not moved once more on the way.
    Result result(tl::in_place, std::in_place);
    Request& request = **result;
    request.head.method = std::move(h.method);
    request.head.target = std::move(h.target);
    request.head.version = h.version;
    request.head.headers = std::move(h.headers);
    if (!wire_->complete()) {
        request_had_body_ = true;
        request.body = Body::from(detail::WireBody::make(wire_, message_, h.content_length));
    } else if (h.content_length) {
        request.body = Body::from(std::string());
    }
    co_return std::move(result);
}

asio::awaitable<tl::expected<void, Error>> H1Server::write_interim(ResponseHead head) {
    using Result = tl::expected<void, Error>;
    if (head.status < 100 || head.status >= 200 || head.status == 101) {
        co_return Result(tl::make_unexpected(make_error(ErrorKind::Protocol, "not an interim status")));
    }
    if (version_ < 11) co_return Result{};  // an HTTP/1.0 peer does not expect one
    std::string out;
    if (auto line = append_status_line(out, head); !line) co_return Result(tl::make_unexpected(std::move(line.error())));
    if (auto ok = detail::append_fields(out, head.headers, [](const Header&) { return false; }); !ok) {
        co_return Result(tl::make_unexpected(std::move(ok.error())));
    }
    out += "\r\n";
    co_return detail::written(co_await wire_->stream().write_all(asio::buffer(out)));
}

namespace {

// How a response goes out, decided before a byte is written.
struct ResponsePlan {
    std::string head;  // its bytes
    Framing framing = Framing::None;
    std::optional<std::uint64_t> length;  // the body's, when it is sent
    bool no_body = false;
    bool ends_connection = false;
    bool upgraded = false;
};

// The request the response answers, as far as the response's form goes.
struct Answering {
    bool head;     // the method is HEAD
    bool connect;  // the method is CONNECT
    Version version;
    bool keep_alive;   // the request allows reuse
    bool body_unread;  // the request body was not read to its end
    bool body_relayed;  // ... and is still being relayed (an answer given early)
};

// Builds the head of a response (no waiting: the coroutine that writes it
// keeps a small frame).
tl::expected<ResponsePlan, Error> plan_response(ResponseHead& head, const Body& body, const Answering& request,
                                                std::string buffer) {
    ResponsePlan plan;
    plan.head = std::move(buffer);
    const unsigned status = head.status;
    const bool connect = request.connect;
    plan.no_body = request.head || status < 200 || status == 204 || status == 304 || (connect && status < 300);
    plan.upgraded = (connect && status >= 200 && status < 300) || status == 101;
    const bool says_close = list_has(head.headers, "connection", "close");
    const bool closing = !request.keep_alive || says_close;
    std::string& out = plan.head;
    // The body's length, asked once: it may be asked through several layers.
    const auto body_length = body.present() ? body.length() : std::optional<std::uint64_t>(0);
    out.reserve(
        detail::head_bytes_hint(15 + head.reason.size() + 32, head.headers, plan.no_body ? std::nullopt : body_length));
    if (auto line = append_status_line(out, head); !line) return tl::make_unexpected(std::move(line.error()));

    std::optional<std::uint64_t> length;
    // Transfer codings other than chunked are part of the body as relayed
    // (its bytes are still coded): they stay, and chunked goes last. A body
    // whose chunked coding was not the last one still holds its chunks: its
    // codings go on as they came, in their order, and the close ends it.
    std::string codings;
    bool holds_chunks = false;
    if (!plan.no_body) {
        if (auto te = read_transfer_codings(head.headers); te && *te) {
            const auto& list = (*te)->codings;
            holds_chunks = !(*te)->chunked() &&
                           std::any_of(list.begin(), list.end(), [](const auto& c) { return c.name == "chunked"; });
            if (holds_chunks) {
                for (const auto& c : list) codings += (codings.empty() ? "" : ", ") + c.text;
            } else {
                codings = (*te)->others();
            }
        }
        if (!codings.empty() && request.version < 11) {
            return tl::make_unexpected(
                make_error(ErrorKind::Protocol, "transfer codings cannot be sent to an HTTP/1.0 peer"));
        }
        length = body_length;
        plan.length = length;
        plan.framing = holds_chunks                  ? Framing::Close
                       : length && codings.empty() ? Framing::Length
                       : request.version >= 11     ? Framing::Chunked
                                                   : Framing::Close;
    } else if (status == 204 || status < 200 || (connect && status < 300)) {
        // These never carry framing fields.
        head.headers.remove_if(is_framing_field);
    } else if (request.version < 11) {
        // An HTTP/1.0 peer knows no transfer coding, not even in the head of
        // an answer without a body (to HEAD, a 304).
        head.headers.remove_if([](const Header& h) { return field_name_equals(h.name, "transfer-encoding"); });
    }
    const bool skip_framing = !plan.no_body;
    // While the request body is still relayed, the answer says nothing that
    // would stop the peer sending it: a client takes "close" in an answer
    // that came early for the end of its upload, and stops. The connection
    // still ends once the exchange has (the peer asked so, or the agent
    // stops); the peer then sees it closed.
    const bool quiet_close = request.body_relayed;
    const auto skip = [skip_framing, quiet_close](const Header& f) {
        return (skip_framing && is_framing_field(f)) ||
               (quiet_close && field_name_equals(f.name, "connection") && field_name_equals(f.value, "close"));
    };
    if (auto ok = detail::append_fields(out, std::as_const(head.headers), skip); !ok) {
        return tl::make_unexpected(std::move(ok.error()));
    }
    // A request body not read to its end leaves bytes that are no request.
    // A refusal says in its head that the connection ends, so that the peer
    // stops sending. Any other answer may be relayed while the body is still
    // read (an upload acknowledged early) and says nothing that would stop
    // the peer: whether the connection ends is known once the response is.
    plan.ends_connection = closing || plan.framing == Framing::Close || (request.body_unread && status >= 400);
    if (plan.framing == Framing::Length) {
        detail::append_content_length(out, *length);
    }
    if (plan.framing == Framing::Chunked) {
        out += "transfer-encoding: " + (codings.empty() ? std::string("chunked") : codings + ", chunked") + "\r\n";
    }
    if (holds_chunks) out += "transfer-encoding: " + codings + "\r\n";
    if (plan.ends_connection && !says_close && !quiet_close) out += "connection: close\r\n";
    if (!plan.ends_connection && request.version < 11 && !list_has(head.headers, "connection", "keep-alive")) {
        out += "connection: keep-alive\r\n";
    }
    out += "\r\n";
    return plan;
}

}  // namespace

namespace {

asio::awaitable<tl::expected<void, Error>> failed_at_once(Error error) { co_return tl::make_unexpected(std::move(error)); }

asio::awaitable<tl::expected<void, Error>> write_out(net::ByteStream& stream, const std::string& out,
                                                     std::size_t sent) {
    co_return detail::written(co_await stream.write_all(asio::buffer(out) + sent));
}

}  // namespace

// Not a coroutine itself: the head is built at once, and only the writing
// has a frame (a small one).
asio::awaitable<tl::expected<void, Error>> H1Server::write_response(Response response) {
    auto plan = plan_response(response.head, response.body,
                              Answering{method_head_, method_connect_, version_, request_keep_alive_, body_unread(),
                                        body_relayed()},
                              detail::reuse_buffer(out_spare_));
    if (!plan) return failed_at_once(std::move(plan.error()));
    // The head is in bytes now: its fields' room serves the next request.
    wire_->reuse_fields(std::move(response.head.headers));
    // A body that streams may stand for more than bytes (an answer relayed
    // while the request body still goes on): it is read to its end, not
    // dropped, even where none is sent.
    if (plan->no_body && !response.body.streaming()) response.body.clear();
    return send_response(detail::Outgoing(std::move(plan->head), std::move(response.body), plan->framing, plan->length),
                         plan->ends_connection, plan->upgraded);
}

bool H1Server::body_unread() const noexcept {
    return wire_->message() != message_ || !wire_->complete() || wire_->failed();
}

// The request's body source is still held (an exchange relays it): it is the
// one reader of this connection until it lets go.
bool H1Server::body_relayed() const noexcept { return wire_->body_held(message_); }

asio::awaitable<tl::expected<void, Error>> H1Server::send_response(detail::Outgoing message, bool ends_connection,
                                                                   bool upgraded) {
    using Result = tl::expected<void, Error>;
    Result written = detail::take_ready(message);
    // An answer that streams is where an end that came already must have
    // been judged: from here on the answer has begun.
    end_->answer_begins(!message.whole);
    // A message whose body is there at once goes out in one write from this
    // frame.
    if (written && message.whole) {
        std::size_t sent = 0;
        if (auto now = detail::write_now(wire_->stream(), message.out, sent)) {
            written = std::move(*now);
        } else if (!upgraded && ends_connection && body_unread() && !body_relayed()) {
            // A refusal to a peer still sending: see discard_unread().
            auto done = co_await runtime::until(write_out(wire_->stream(), message.out, sent), discard_unread());
            written = done ? std::move(*done)
                           : Result(tl::make_unexpected(
                                 make_error(ErrorKind::Closed, "the peer left before its answer was written")));
        } else {
            written = detail::written(co_await wire_->stream().write_all(asio::buffer(message.out) + sent));
        }
    }
    if (written && (!message.whole || (message.framing == Framing::None && message.body.streaming()))) {
        if (!upgraded && body_unread()) {
            // The answer goes out while the request body is still read (an
            // upload acknowledged early), perhaps by nobody for now (the
            // server stopped taking it): a peer that leaves meanwhile ends
            // the answer and, with it, the request.
            // A refusal's peer may be sending its whole body before it reads
            // (see discard_unread()). While the body is still relayed, the
            // relay alone reads it: only a watch that takes no byte runs beside.
            const bool drop = ends_connection && !body_relayed();
            auto done = co_await runtime::until(finish_body(message), drop ? discard_unread() : end_->wait_left());
            written = done ? std::move(*done)
                           : Result(tl::make_unexpected(
                                 make_error(ErrorKind::Closed, "the peer left before its request was read")));
        } else {
            // In this frame: the usual response costs no coroutine more.
            if (!message.whole) written = co_await detail::write_rest(wire_->stream(), message);
            if (written && message.framing == Framing::None && message.body.streaming()) {
                written = co_await detail::drain_body(message.body);
            }
        }
    }
    message.body.clear();  // done with: a relayed body gives its connection back
    detail::keep_buffer(out_spare_, message.out);
    // The request's body, when still unread, ends the connection now.
    const bool unread = !upgraded && body_unread();
    if (!written || ends_connection || upgraded || unread) keep_alive_ = false;
    if (!written) {
        // A body that runs to the close and broke off must not end as if
        // whole: the peer gets a reset, not the end of the stream. (A cut
        // chunked body lacks its last chunk, a cut length its last bytes.)
        // So does a peer that sent a body: an answer that failed (its server
        // broke the upload off after answering) must not pass for one that
        // ended well, even where all of its bytes went out.
        if (message.framing == Framing::Close || unread || request_had_body_) wire_->stream().abort();
        co_return written;
    }
    // A response that ends the connection ends its write side cleanly (over
    // TLS a close_notify), so that the peer can tell a complete response from
    // a cut one. The body's relay has ended by now (the answer's end waits
    // for it): what is still unread is nobody's, and is dropped.
    if ((ends_connection || unread) && !upgraded) {
        co_await wire_->stream().shutdown_write();
        if (unread && !body_relayed()) co_await linger();
    }
    co_return Result{};
}

// What the head did not take of the body; one that is not sent (an answer
// without a body) is read to its end all the same.
asio::awaitable<tl::expected<void, Error>> H1Server::finish_body(detail::Outgoing& message) {
    tl::expected<void, Error> written;
    if (!message.whole) written = co_await detail::write_rest(wire_->stream(), message);
    if (written && message.framing == Framing::None && message.body.streaming()) {
        written = co_await detail::drain_body(message.body);
    }
    co_return written;
}

// A refusal that ends the connection leaves the request's body to nobody.
// A peer that sends its whole body before it reads (many do) would stall
// against an answer larger than the sockets' buffers, each side waiting for
// the other to read: so what the peer sends is dropped while the answer
// goes out. Ends only when the peer is known to have left (a reset); its
// end after the body is a half-close, and it waits for the answer.
asio::awaitable<void> H1Server::discard_unread() {
    const auto end = co_await drop_incoming();
    // A reset: the peer left.
    if (end && end != asio::error::eof) co_return;
    co_await runtime::never<void>();
}

// The peer may still be sending what it meant for the request when the
// connection ends: closing with bytes unread makes the kernel reset the
// connection, and a reset may destroy the answer before the peer has read
// it. So what comes is read and dropped until the peer closes too, for a
// few seconds and a bounded number of bytes at most.
asio::awaitable<void> H1Server::linger() {
    constexpr auto kLingerTime = std::chrono::seconds(5);
    try {
        (void)co_await runtime::with_timeout(kLingerTime, drop_incoming());
    } catch (const boost::system::system_error&) {
        // The connection's task was cancelled: the answer is out, the close follows.
    }
}

// Reads and drops what the peer sends, at most 64 MiB; gives how the reading
// ended (none: the bound was reached).
asio::awaitable<boost::system::error_code> H1Server::drop_incoming() {
    constexpr std::uint64_t kDropBytes = 64 * 1024 * 1024;
    std::vector<char> scratch(16 * 1024);
    std::uint64_t dropped = 0;
    while (dropped < kDropBytes) {
        const auto io = co_await wire_->stream().read_some(asio::buffer(scratch));
        if (io.ec) co_return io.ec;
        dropped += io.bytes;
    }
    co_return boost::system::error_code{};
}

bool H1Server::keep_alive() const noexcept { return keep_alive_; }

net::BoxedStream H1Server::take_stream() {
    keep_alive_ = false;
    end_->stop();
    return wire_->release();
}

void H1Server::close() noexcept {
    keep_alive_ = false;
    end_->stop();
    wire_->close();
}

}  // namespace velder::http
