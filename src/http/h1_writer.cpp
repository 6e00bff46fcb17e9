// Heads and bodies on the wire. Heads are written field by field as the
// message holds them (order and case kept); chunked framing uses Beast's
// chunk helpers.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "http/h1_wire.hpp"
#include "http/transfer_coding.hpp"

namespace velder::http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCoalesceBytes = 64 * 1024;

Error write_error(const boost::system::error_code& ec) { return make_error(ErrorKind::Io, ec.message(), ec); }

tl::expected<void, Error> outcome(const net::IoResult& io) {
    if (io.ec) return tl::make_unexpected(write_error(io.ec));
    return {};
}

void append_chunk(std::string& out, std::string_view piece) {
    out += boost::beast::buffers_to_string(boost::beast::http::chunk_header(piece.size()));
    out += piece;
    out += "\r\n";
}

}  // namespace

tl::expected<void, Error> append_field(std::string& out, std::string_view name, std::string_view value) {
    if (!is_valid_field_name(name)) {
        return tl::make_unexpected(make_error(ErrorKind::Protocol, "invalid header field name \"" + std::string(name) + "\""));
    }
    // The value is never shown: it may be a credential.
    if (!is_valid_field_value(value)) {
        return tl::make_unexpected(make_error(ErrorKind::Protocol, "invalid value of header field \"" + std::string(name) + "\""));
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
    return {};
}

std::size_t head_bytes_hint(std::size_t line_bytes, const HeaderList& fields) noexcept {
    // Room for the framing fields and the blank line too.
    std::size_t n = line_bytes + 64;
    for (const auto& f : fields) n += f.name.size() + f.value.size() + 4;
    return n;
}

asio::awaitable<tl::expected<void, Error>> write_message(net::ByteStream& stream, std::string head, Body body,
                                                         Framing framing) {
    using Result = tl::expected<void, Error>;
    const std::optional<std::uint64_t> length = body.length();
    std::string out = std::move(head);
    // The writes are awaited in this frame (no coroutine per write); nothing
    // to write is no write at all.
    if (framing == Framing::None) {
        if (out.empty()) co_return Result{};
        co_return outcome(co_await stream.write_all(asio::buffer(out)));
    }
    if (body.streaming() && !body.next_ready()) {
        // The head goes out now: the body may be slow to come. (Bytes already
        // read ahead go out with it, in one write.)
        if (!out.empty()) {
            if (auto written = outcome(co_await stream.write_all(asio::buffer(out))); !written) co_return written;
        }
        out.clear();
    }
    std::uint64_t sent = 0;
    for (;;) {
        auto piece = co_await body.next();
        if (!piece) co_return Result(tl::make_unexpected(std::move(piece.error())));
        if (!*piece) break;
        const std::string& bytes = **piece;
        sent += bytes.size();
        if (framing == Framing::Length && length && sent > *length) {
            co_return Result(tl::make_unexpected(
                make_error(ErrorKind::Protocol, "the body is longer than its announced length")));
        }
        if (framing == Framing::Chunked) {
            append_chunk(out, bytes);
        } else {
            out += bytes;
        }
        if (!out.empty() && (out.size() >= kCoalesceBytes || (body.streaming() && !body.next_ready()))) {
            if (auto written = outcome(co_await stream.write_all(asio::buffer(out))); !written) co_return written;
            out.clear();
        }
    }
    if (framing == Framing::Length && length && sent != *length) {
        co_return Result(tl::make_unexpected(make_error(ErrorKind::Closed, "the body ended before its announced length")));
    }
    if (framing == Framing::Chunked) {
        out += "0\r\n";
        for (const auto& t : body.trailers()) {
            if (!allowed_in_trailer(t.name)) continue;
            if (auto ok = append_field(out, t.name, t.value); !ok) co_return Result(tl::make_unexpected(std::move(ok.error())));
        }
        out += "\r\n";
    }
    if (out.empty()) co_return Result{};
    co_return outcome(co_await stream.write_all(asio::buffer(out)));
}

}  // namespace velder::http::detail
