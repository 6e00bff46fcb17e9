// Heads and bodies on the wire. Heads are written field by field as the
// message holds them (order and case kept); chunked framing uses Beast's
// chunk helpers.
#include <charconv>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>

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
    append_valid_field(out, name, value);
    return {};
}

void append_valid_field(std::string& out, std::string_view name, std::string_view value) {
    // One growth and plain copies: called for every field of every head.
    const std::size_t at = out.size();
    out.resize(at + name.size() + value.size() + 4);
    char* p = out.data() + at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p = '\n';
}

void append_content_length(std::string& out, std::uint64_t length) {
    // Built on the stack: no string for the digits, one growth check.
    constexpr std::string_view kName = "content-length: ";
    char line[kName.size() + 20 + 2];
    std::memcpy(line, kName.data(), kName.size());
    char* p = std::to_chars(line + kName.size(), line + kName.size() + 20, length).ptr;
    *p++ = '\r';
    *p++ = '\n';
    out.append(line, static_cast<std::size_t>(p - line));
}

std::size_t head_bytes_hint(std::size_t line_bytes, const HeaderList& fields,
                            std::optional<std::uint64_t> body_length) noexcept {
    // Room for the framing fields and the blank line too.
    std::size_t n = line_bytes + 64;
    for (const auto& f : fields) n += f.name.size() + f.value.size() + 4;
    // A larger body goes out in pieces of its own size: one more growth
    // does not count beside its bytes.
    constexpr std::uint64_t kSmallBody = 4096;
    if (body_length && *body_length <= kSmallBody) n += static_cast<std::size_t>(*body_length);
    return n;
}

std::string reuse_buffer(std::string& spare) noexcept {
    std::string out = std::move(spare);
    out.clear();
    return out;
}

void keep_buffer(std::string& spare, std::string& used) noexcept {
    if (used.capacity() <= kKeptBufferBytes) spare = std::move(used);
}

Outgoing::Outgoing(std::string head, Body message_body, Framing message_framing)
    : out(std::move(head)), body(std::move(message_body)), framing(message_framing), length(body.length()) {}

tl::expected<void, Error> written(const net::IoResult& io) { return outcome(io); }

std::optional<tl::expected<void, Error>> write_now(net::ByteStream& stream, std::string_view out, std::size_t& sent) {
    sent = 0;
    if (out.empty()) return tl::expected<void, Error>{};
    const net::IoResult now = stream.try_write_some(asio::buffer(out));
    if (now.ec == asio::error::would_block) return std::nullopt;
    if (now.ec) return outcome(now);
    sent = now.bytes;
    if (sent == out.size()) return tl::expected<void, Error>{};
    return std::nullopt;
}

namespace {

// Counts `bytes` more of the body.
tl::expected<void, Error> count_piece(Outgoing& m, std::size_t bytes) {
    m.sent += bytes;
    if (m.framing == Framing::Length && m.length && m.sent > *m.length) {
        return tl::make_unexpected(make_error(ErrorKind::Protocol, "the body is longer than its announced length"));
    }
    return {};
}

// The body's end: its last chunk and trailers when chunked.
tl::expected<void, Error> add_end(Outgoing& m) {
    if (m.framing == Framing::Length && m.length && m.sent != *m.length) {
        return tl::make_unexpected(make_error(ErrorKind::Closed, "the body ended before its announced length"));
    }
    if (m.framing == Framing::Chunked) {
        m.out += "0\r\n";
        for (const auto& t : std::as_const(m.body).trailers()) {
            if (!allowed_in_trailer(t.name)) continue;
            if (auto ok = append_field(m.out, t.name, t.value); !ok) return ok;
        }
        m.out += "\r\n";
    }
    return {};
}

// Adds a piece of the body (or its end) to the bytes to write: true at the
// end of the message.
tl::expected<bool, Error> add_piece(Outgoing& m, PieceResult piece) {
    if (!piece) return tl::make_unexpected(std::move(piece.error()));
    if (*piece) {
        const std::string& bytes = **piece;
        if (auto counted = count_piece(m, bytes.size()); !counted) {
            return tl::make_unexpected(std::move(counted.error()));
        }
        if (m.framing == Framing::Chunked) {
            append_chunk(m.out, bytes);
        } else if (m.out.empty()) {
            m.out = std::move(**piece);
        } else {
            m.out += bytes;
        }
        return false;
    }
    if (auto ended = add_end(m); !ended) return tl::make_unexpected(std::move(ended.error()));
    return true;
}

// The next piece of the body (or its end) added to the bytes to write when
// it is there already: true at the end of the message; nullopt when it must
// be awaited. Without chunks to frame, the piece goes straight behind the
// bytes gathered (no string of its own).
std::optional<tl::expected<bool, Error>> add_ready(Outgoing& m) {
    if (m.framing == Framing::Chunked) {
        auto now = m.body.next_now();
        if (!now) return std::nullopt;
        return add_piece(m, std::move(*now));
    }
    auto got = m.body.append_now(m.out);
    if (!got) return tl::expected<bool, Error>(tl::make_unexpected(std::move(got.error())));
    if (got->waits) return std::nullopt;
    if (auto counted = count_piece(m, got->bytes); !counted) {
        return tl::expected<bool, Error>(tl::make_unexpected(std::move(counted.error())));
    }
    if (!got->end) return false;
    if (auto ended = add_end(m); !ended) {
        return tl::expected<bool, Error>(tl::make_unexpected(std::move(ended.error())));
    }
    return true;
}

// Whether the bytes gathered so far go out before the next piece: enough of
// them, or a next piece that may be slow to come.
bool write_before_next(const Outgoing& m) {
    return !m.out.empty() && (m.out.size() >= kCoalesceBytes || (m.body.streaming() && !m.body.next_ready()));
}

}  // namespace

tl::expected<void, Error> take_ready(Outgoing& m) {
    if (m.framing == Framing::None) {
        m.whole = true;
        return {};
    }
    while (m.out.size() < kCoalesceBytes) {
        auto ended = add_ready(m);
        if (!ended) return {};
        if (!*ended) return tl::make_unexpected(std::move(ended->error()));
        if (**ended) {
            m.whole = true;
            return {};
        }
    }
    return {};
}

namespace {

// What write_rest does between its waits, outside its frame (which lives as
// long as the server takes the body): its one outcome `r` is set here, and
// the frame holds no temporary of each call.

// write_now into `r`: true when that decided it (all went, or the stream
// failed).
[[gnu::noinline]] bool write_now_into(net::ByteStream& stream, std::string_view out, std::size_t& sent,
                                      tl::expected<void, Error>& r) {
    auto now = write_now(stream, out, sent);
    if (!now) return false;
    r = std::move(*now);
    return true;
}

enum class Next { more, end, failed, wait };

Next next_of(tl::expected<bool, Error>&& ended, tl::expected<void, Error>& r) {
    if (!ended) {
        r = tl::make_unexpected(std::move(ended.error()));
        return Next::failed;
    }
    return *ended ? Next::end : Next::more;
}

[[gnu::noinline]] Next add_ready_into(Outgoing& m, tl::expected<void, Error>& r) {
    auto now = add_ready(m);
    return now ? next_of(std::move(*now), r) : Next::wait;
}

[[gnu::noinline]] Next add_piece_into(Outgoing& m, PieceResult&& piece, tl::expected<void, Error>& r) {
    return next_of(add_piece(m, std::move(piece)), r);
}

}  // namespace

// The writes are awaited in this frame (no coroutine per write); nothing to
// write is no write at all.
asio::awaitable<tl::expected<void, Error>> write_rest(net::ByteStream& stream, Outgoing& m) {
    tl::expected<void, Error> r;
    std::size_t sent = 0;
    if (!m.whole) {
        for (;;) {
            // The bytes there go out now when the body may be slow to come.
            if (write_before_next(m)) {
                if (!write_now_into(stream, m.out, sent, r)) {
                    r = outcome(co_await stream.write_all(asio::buffer(m.out) + sent));
                }
                if (!r) co_return std::move(r);
                m.out.clear();
                sent = 0;
            }
            // A piece that is there already is taken without a coroutine.
            Next next = add_ready_into(m, r);
            if (next == Next::wait) next = add_piece_into(m, co_await m.body.next(), r);
            if (next == Next::failed) co_return std::move(r);
            if (next == Next::end) break;
        }
    }
    if (!write_now_into(stream, m.out, sent, r)) r = outcome(co_await stream.write_all(asio::buffer(m.out) + sent));
    co_return std::move(r);
}

asio::awaitable<tl::expected<void, Error>> drain_body(Body& body) {
    for (;;) {
        auto now = body.next_now();
        auto piece = now ? std::move(*now) : co_await body.next();
        if (!piece) co_return tl::expected<void, Error>(tl::make_unexpected(std::move(piece.error())));
        if (!*piece) co_return tl::expected<void, Error>{};
    }
}

asio::awaitable<tl::expected<void, Error>> write_message(net::ByteStream& stream, std::string head, Body body,
                                                         Framing framing) {
    Outgoing m(std::move(head), std::move(body), framing);
    if (auto ready = take_ready(m); !ready) co_return ready;
    co_return co_await write_rest(stream, m);
}

}  // namespace velder::http::detail
