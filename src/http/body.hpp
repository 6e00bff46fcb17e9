#pragma once
// A message body: passed through in pieces as it arrives, or held in memory
// when a filter asks for it.
//
//   auto piece = co_await body.next();            // next piece; nullopt at the end
//   auto whole = co_await body.buffer(limit);     // true: all of it is in body.buffered()
//   body.replace(std::move(new_bytes));            // a filter rewrites it
//
// The source behind a streamed body is the connection it arrives on (an
// HTTP/1.1 parser, an HTTP/2 stream): pieces are pulled, so a slow reader
// holds the sender back rather than growing buffers. A buffered body is
// readable again as a stream: next() gives the held bytes, then whatever of
// the source remains. Bytes are never lost: buffer() that hits its limit
// keeps what it read in front of the rest.
//
// A source that fails (its peer left mid-body, broken framing) leaves the
// body failed for good: after the bytes already held, next() gives that
// error again, and the body never passes for a complete one (no length, no
// copy), whoever reads it later.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/error.hpp"
#include "http/fields.hpp"

namespace velder::http {

// A piece of a body (never empty), nullopt at the end, or why it failed.
using PieceResult = tl::expected<std::optional<std::string>, Error>;

// What an append_now() step did to the bytes it was given: added a piece
// (`bytes` of them), found the end, both (the last piece, known to be the
// last: no step more for the end), or neither (the piece is not there yet:
// wait for it with next()/read()).
struct Appended {
    std::size_t bytes = 0;
    bool end = false;
    bool waits = false;
};
using AppendResult = tl::expected<Appended, Error>;
// `piece` (a read_now() answer) added to `out`: the default append_now().
AppendResult append_piece(std::optional<PieceResult> piece, std::string& out);

// Where a streamed body's bytes come from.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece, nullopt at the end. No calls after the end or an error.
    virtual boost::asio::awaitable<PieceResult> read() = 0;
    // What read() would give, when that needs no waiting; nullopt: call
    // read(). A source that cannot tell says nullopt (the default).
    virtual std::optional<PieceResult> read_now() { return std::nullopt; }
    // The same, the piece added to the end of `out` (a writer's buffer)
    // rather than handed out as a string of its own. The default goes
    // through read_now(); a source holding the bytes copies them once.
    virtual AppendResult append_now(std::string& out);
    // The whole body's length when announced up front (Content-Length).
    virtual std::optional<std::uint64_t> length() const = 0;
    // Trailer fields (chunked, HTTP/2), once read() gave the end.
    virtual HeaderList take_trailers() { return {}; }
    // True when the next read() gives its piece (or the end) without waiting
    // for the peer; false when it may wait, or when the source cannot tell.
    virtual bool ready() const { return false; }
};

// The most a buffering step reserves before the bytes arrive, whatever the
// announced length: a peer's Content-Length is a claim, not a fact.
inline constexpr std::size_t kMaxUpFrontReserve = 1024 * 1024;

class Body {
public:
    // No body at all (a GET, a 204).
    Body() = default;
    // A body held in memory (possibly empty: present, of length 0).
    static Body from(std::string bytes);
    // A body that streams from `source`.
    static Body from(std::unique_ptr<BodySource> source);

    Body(Body&&) noexcept = default;
    Body& operator=(Body&&) noexcept = default;
    ~Body() = default;

    // The message has a body (an empty one counts).
    bool present() const noexcept { return present_; }
    // Part of the body is still to come from its source.
    bool streaming() const noexcept { return source_ != nullptr; }
    // The bytes still to be delivered by next(), when known (never for a
    // failed body).
    std::optional<std::uint64_t> length() const;
    // Why the source failed, once it has; the body cannot be completed.
    const std::optional<Error>& failure() const noexcept { return rare_ ? rare_->failure : no_failure(); }

    // The next piece (never empty), nullopt at the end.
    boost::asio::awaitable<PieceResult> next();
    // True when next() answers without waiting for a peer (see BodySource::ready).
    bool next_ready() const;
    // What next() would give, when the source answers without waiting (no
    // coroutine per piece); nullopt: call next().
    std::optional<PieceResult> next_now();
    // next_now() with the piece added to the end of `out`: no string per
    // piece, and nothing moved through the layers of a relayed body.
    AppendResult append_now(std::string& out);

    // Reads the source into memory until the body ends (true) or more than
    // `limit` bytes are held (false: the held bytes stay in front of the
    // rest, which next() still delivers). Reserves at most
    // kMaxUpFrontReserve before the bytes arrive.
    boost::asio::awaitable<tl::expected<bool, Error>> buffer(std::size_t limit);
    // The held bytes not yet taken by next(): the whole body after buffer()
    // gave true.
    const std::string& buffered() const noexcept { return held_; }

    // Replaces the body with these bytes; what the source still had is
    // dropped (its connection then cannot carry another message).
    void replace(std::string bytes);
    // Drops the body: no body at all.
    void clear();

    // Trailer fields: received ones after the end, or ones to send. Reading
    // goes through the const form (no room is made for them).
    HeaderList& trailers();
    const HeaderList& trailers() const noexcept { return rare_ ? rare_->trailers : no_trailers(); }
    // The trailer fields, moved out.
    HeaderList take_trailers();

    // A copy, when the body is held in memory or absent (a streamed body
    // cannot be sent twice, a failed one not at all).
    std::optional<Body> clone() const;

    // The whole body in memory; BodyTooLarge when it is (or is announced
    // to be) larger than `limit`.
    boost::asio::awaitable<tl::expected<std::string, Error>> read_all(std::optional<std::size_t> limit);

private:
    bool present_ = false;
    std::string held_;
    std::size_t held_taken_ = 0;  // bytes of held_ already delivered
    std::unique_ptr<BodySource> source_;
    std::uint64_t pulled_ = 0;  // bytes taken from source_ so far
    // What few bodies have, kept apart: a body is moved and dropped several
    // times per message, and costs less for being small.
    struct Rare {
        HeaderList trailers;
        std::optional<Error> failure;  // the source's error, kept once it failed
    };
    // Out of line, so that dropping or moving over a body without one (the
    // usual case) stays small enough to be inlined where it happens.
    struct RareDeleter {
        void operator()(Rare* rare) const noexcept;
    };
    std::unique_ptr<Rare, RareDeleter> rare_;

    static const std::optional<Error>& no_failure() noexcept;
    static const HeaderList& no_trailers() noexcept;
    Rare& rare();
    bool failed() const noexcept { return rare_ && rare_->failure; }

    // Pulls one piece from the source (trailers taken at its end).
    boost::asio::awaitable<PieceResult> pull();
    // Counts a piece from the source, takes the trailers at its end.
    PieceResult pulled(PieceResult piece);
    // What a piece from the source means for the body (pull's, outside its frame).
    void account(const PieceResult& piece);
    // The source failed, or gave its end (its trailers kept): it goes.
    void source_failed(const Error& error);
    void source_ended();
    boost::asio::awaitable<PieceResult> next_held();
    // The held bytes, the failure or the end: the source is not asked.
    PieceResult take_held();
};

}  // namespace velder::http
