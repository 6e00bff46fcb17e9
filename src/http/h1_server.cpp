#include <boost/asio/error.hpp>

#include "http/h1_codec.hpp"
#include "http/h1_wire.hpp"
#include "http/transfer_coding.hpp"

namespace velder::http {

namespace asio = boost::asio;
using detail::Framing;

namespace {

bool is_framing_field(const Header& h) {
    return field_name_equals(h.name, "content-length") || field_name_equals(h.name, "transfer-encoding");
}

tl::expected<std::string, Error> status_line(const ResponseHead& head) {
    if (head.status < 100 || head.status > 999) {
        return tl::make_unexpected(make_error(ErrorKind::Protocol, "invalid status code " + std::to_string(head.status)));
    }
    const std::string_view reason = head.reason.empty() ? reason_phrase(head.status) : std::string_view(head.reason);
    if (!is_valid_field_value(reason)) return tl::make_unexpected(make_error(ErrorKind::Protocol, "invalid reason phrase"));
    std::string out = "HTTP/1.1 " + std::to_string(head.status) + " ";
    out += reason;
    out += "\r\n";
    return out;
}

}  // namespace

H1Server::H1Server(net::BoxedStream stream, H1Limits limits)
    : wire_(std::make_shared<detail::Wire>(std::move(stream), limits)) {}

H1Server::~H1Server() = default;

asio::awaitable<tl::expected<std::optional<Request>, Error>> H1Server::read_request() {
    using Result = tl::expected<std::optional<Request>, Error>;
    if (!keep_alive_) co_return std::optional<Request>();
    // Until a head arrives, an answer (400, 431) is one to an HTTP/1.1 GET.
    method_.clear();
    version_ = 11;
    request_keep_alive_ = false;
    auto head = co_await wire_->read_head(true, false);
    if (!head) {
        keep_alive_ = false;
        co_return Result(tl::make_unexpected(std::move(head.error())));
    }
    if (!*head) {
        keep_alive_ = false;
        co_return std::optional<Request>();
    }
    auto& h = **head;
    message_ = wire_->message();
    method_ = h.method;
    version_ = h.version;
    request_keep_alive_ = h.keep_alive;
    Request request;
    request.head.method = std::move(h.method);
    request.head.target = std::move(h.target);
    request.head.version = h.version;
    request.head.headers = std::move(h.headers);
    if (!wire_->complete()) {
        request.body = Body::from(std::make_unique<detail::WireBody>(wire_, message_, h.content_length));
    } else if (h.content_length) {
        request.body = Body::from(std::string());
    }
    co_return std::optional<Request>(std::move(request));
}

asio::awaitable<tl::expected<void, Error>> H1Server::write_interim(ResponseHead head) {
    using Result = tl::expected<void, Error>;
    if (head.status < 100 || head.status >= 200 || head.status == 101) {
        co_return Result(tl::make_unexpected(make_error(ErrorKind::Protocol, "not an interim status")));
    }
    if (version_ < 11) co_return Result{};  // an HTTP/1.0 peer does not expect one
    auto line = status_line(head);
    if (!line) co_return Result(tl::make_unexpected(std::move(line.error())));
    std::string out = std::move(*line);
    for (const auto& f : head.headers) {
        if (auto ok = detail::append_field(out, f.name, f.value); !ok) co_return Result(tl::make_unexpected(ok.error()));
    }
    out += "\r\n";
    co_return co_await detail::write_message(wire_->stream(), std::move(out), Body(), Framing::None);
}

asio::awaitable<tl::expected<void, Error>> H1Server::write_response(Response response) {
    using Result = tl::expected<void, Error>;
    auto& head = response.head;
    const unsigned status = head.status;
    const bool no_body = method_ == "HEAD" || status < 200 || status == 204 || status == 304 ||
                         (method_ == "CONNECT" && status < 300);
    const bool closing = !request_keep_alive_ || list_has(head.headers, "connection", "close");
    auto line = status_line(head);
    if (!line) co_return Result(tl::make_unexpected(std::move(line.error())));
    std::string out = std::move(*line);
    out.reserve(detail::head_bytes_hint(out.size(), head.headers));

    Framing framing = Framing::None;
    std::optional<std::uint64_t> length;
    // Transfer codings other than chunked are part of the body as relayed
    // (its bytes are still coded): they stay, and chunked goes last.
    std::string codings;
    if (!no_body) {
        if (auto te = read_transfer_codings(head.headers); te && *te) codings = (*te)->others();
        if (!codings.empty() && version_ < 11) {
            co_return Result(tl::make_unexpected(
                make_error(ErrorKind::Protocol, "transfer codings cannot be sent to an HTTP/1.0 peer")));
        }
        length = response.body.present() ? response.body.length() : std::optional<std::uint64_t>(0);
        framing = length && codings.empty() ? Framing::Length : version_ >= 11 ? Framing::Chunked : Framing::Close;
    } else if (status == 204 || status < 200 || (method_ == "CONNECT" && status < 300)) {
        // These never carry framing fields.
        head.headers.remove_if(is_framing_field);
    }
    for (const auto& f : head.headers) {
        if (!no_body && is_framing_field(f)) continue;
        if (auto ok = detail::append_field(out, f.name, f.value); !ok) co_return Result(tl::make_unexpected(ok.error()));
    }
    // A request body not read to its end by now leaves bytes that are no
    // request: the connection ends after this response.
    const bool body_unread = wire_->message() != message_ || !wire_->complete() || wire_->failed();
    const bool ends_connection = closing || framing == Framing::Close || body_unread;
    if (framing == Framing::Length) out += "content-length: " + std::to_string(*length) + "\r\n";
    if (framing == Framing::Chunked) {
        out += "transfer-encoding: " + (codings.empty() ? std::string("chunked") : codings + ", chunked") + "\r\n";
    }
    if (ends_connection && !list_has(head.headers, "connection", "close")) out += "connection: close\r\n";
    if (!ends_connection && version_ < 11 && !list_has(head.headers, "connection", "keep-alive")) {
        out += "connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (no_body) response.body.clear();
    auto written = co_await detail::write_message(wire_->stream(), std::move(out), std::move(response.body), framing);
    const bool upgraded = (method_ == "CONNECT" && status >= 200 && status < 300) || status == 101;
    if (!written || ends_connection || upgraded) {
        keep_alive_ = false;
    }
    if (!written) co_return written;
    // A response that ends the connection ends its write side cleanly (over
    // TLS a close_notify), so that the peer can tell a complete response from
    // a cut one.
    if (ends_connection && !upgraded) {
        co_await wire_->stream().shutdown_write();
    }
    co_return Result{};
}

bool H1Server::keep_alive() const noexcept { return keep_alive_; }

net::BoxedStream H1Server::take_stream() {
    keep_alive_ = false;
    return wire_->release();
}

void H1Server::close() noexcept {
    keep_alive_ = false;
    wire_->close();
}

}  // namespace velder::http
