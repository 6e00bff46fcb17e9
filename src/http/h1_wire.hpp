#pragma once
// The reading half of an HTTP/1.1 connection: the stream, the bytes read
// ahead, the head reader and Beast's parser (for bodies), one message after
// the other. Shared by the codec and the body sources it hands out (a body
// may outlive a codec call).
#include <time.h>

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "http/body.hpp"
#include "http/error.hpp"
#include "http/fields.hpp"
#include "http/h1_codec.hpp"
#include "net/byte_stream.hpp"

namespace velder::http::detail {

// Milliseconds on the monotonic clock at the kernel's tick: a read of
// memory shared with the kernel, cheap enough for every read of a stream.
inline std::int64_t coarse_now() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct WireHead {
    std::string method;  // requests
    std::string target;
    std::uint16_t status = 0;  // responses
    std::string reason;
    Version version = 11;
    HeaderList headers;
    bool keep_alive = true;  // as the message's version and Connection field say
    std::optional<std::uint64_t> content_length;
};

// Reads a message head as its bytes arrive, field by field into a WireHead,
// with the rules, limits and errors of Beast's HTTP/1 parser (whose error
// codes it gives): what it accepts, refuses and builds is that parser's, and
// it waits for more bytes where that parser would. Bodies are left to that
// parser.
class HeadReader {
public:
    // A new message's head goes into `head` (emptied here).
    void start(bool request, bool skip_body, std::size_t max_head_bytes, std::optional<std::size_t> max_fields,
               WireHead& head) noexcept;
    // Takes what it can of the bytes: gives how many. `ec` is need_more when
    // the head goes on past them (those not taken must be offered again,
    // with what follows).
    std::size_t put(const char* data, std::size_t size, boost::system::error_code& ec);

    bool done() const noexcept { return state_ == State::Done; }
    // Once done: the message ends with its head.
    bool body_done() const noexcept { return body_done_; }
    bool keep_alive() const noexcept;
    bool chunked() const noexcept { return (flags_ & kChunked) != 0; }
    std::optional<std::uint64_t> content_length() const noexcept {
        return (flags_ & kContentLength) != 0 ? std::optional<std::uint64_t>(length_) : std::nullopt;
    }
    // A field line was folded (obsolete line folding, unfolded in the value).
    bool folded() const noexcept { return folded_; }
    // The error came from the field count.
    bool too_many_fields() const noexcept { return too_many_fields_; }
    // The head has a Transfer-Encoding field.
    bool transfer_encoding() const noexcept { return transfer_encoding_; }

private:
    enum class State : std::uint8_t { Nothing, StartLine, Fields, Done };
    static constexpr unsigned kHttp11 = 1;
    static constexpr unsigned kContentLength = 2;
    static constexpr unsigned kChunked = 4;
    static constexpr unsigned kClose = 8;
    static constexpr unsigned kKeepAlive = 16;
    static constexpr unsigned kNeedEof = 32;

    bool wait_for_end(const char* p, std::size_t n, std::size_t room, boost::system::error_code& ec) noexcept;
    void request_line(const char*& in, const char* last, boost::system::error_code& ec);
    void status_line(const char*& in, const char* last, boost::system::error_code& ec);
    void fields(const char*& in, const char* last, boost::system::error_code& ec);
    bool plain_field(const char*& p, const char* last, std::string_view& name, std::string_view& value) noexcept;
    bool field(const char*& p, const char* last, std::string_view& name, std::string_view& value,
               boost::system::error_code& ec);
    void framing_field(std::string_view name, std::string_view value, boost::system::error_code& ec);
    void finish() noexcept;

    WireHead* head_ = nullptr;
    std::size_t limit_ = 0;  // bytes of the head still allowed from where the last put stopped
    std::size_t skip_ = 0;   // bytes known to hold no end of the head yet
    std::optional<std::size_t> max_fields_;
    std::size_t fields_ = 0;
    std::uint64_t length_ = 0;
    std::uint16_t status_ = 0;
    unsigned flags_ = 0;
    State state_ = State::Nothing;
    bool request_ = false;
    bool skip_body_ = false;
    bool body_done_ = false;
    bool folded_ = false;
    bool too_many_fields_ = false;
    bool transfer_encoding_ = false;
    std::string unfolded_;  // a folded value, its lines joined
};

// Leaves new elements uninitialised: the read buffer grows by a whole read
// chunk before each read, and clearing that chunk for the byte or two a slow
// peer sends would cost more than the read itself.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ReadBuffer = std::vector<char, UninitialisedAllocator<char>>;

class Wire;

// The body of one message, pulled from the wire.
class WireBody final : public BodySource {
public:
    // The body of the wire's current message. It takes the wire's room for
    // one body when that is free (no allocation per message), the heap when
    // an earlier message's body still holds it.
    static std::unique_ptr<BodySource> make(const std::shared_ptr<Wire>& wire, std::uint64_t message,
                                            std::optional<std::uint64_t> length);
    // Gives the wire's room back, or the heap's memory.
    static void operator delete(WireBody* body, std::destroying_delete_t) noexcept;

    boost::asio::awaitable<PieceResult> read() override;
    std::optional<PieceResult> read_now() override;
    AppendResult append_now(std::string& out) override;
    std::optional<std::uint64_t> length() const override { return length_; }
    HeaderList take_trailers() override;
    bool ready() const override;

private:
    WireBody(std::shared_ptr<Wire> wire, std::uint64_t message, std::optional<std::uint64_t> length) noexcept
        : wire_(std::move(wire)), message_(message), length_(length) {}

    std::shared_ptr<Wire> wire_;
    std::uint64_t message_;
    std::optional<std::uint64_t> length_;
    bool in_wire_room_ = false;
};

class Wire : public std::enable_shared_from_this<Wire> {
public:
    Wire(net::BoxedStream stream, H1Limits limits);
    ~Wire();
    // Stays where it was made: its head reader points at its head.
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    net::ByteStream& stream() noexcept { return *stream_; }
    // Not released (release() hands the stream on).
    bool has_stream() const noexcept { return stream_ != nullptr; }

    // Starts the next message and parses what is buffered of its head.
    // `skip_body`: the message has no body whatever its head says (a
    // response to HEAD); `connect`: a response to CONNECT (none after a 2xx
    // either). The head is read in the caller's coroutine, without a frame
    // of the wire's own per head or per read:
    //   auto got = wire.begin_head(true, false);
    //   while (got && !*got && wire.head_wants_read()) {
    //       auto io = co_await wire.stream().read_some(wire.read_space());
    //       got = wire.head_read(io);
    //   }
    // true: head() holds it (the caller takes its parts); false without
    // head_wants_read(): the stream ended before a byte of the message.
    tl::expected<bool, Error> begin_head(bool request, bool skip_body, bool connect = false);
    // The head read, once begin_head or head_read said true.
    WireHead& head() noexcept;
    // The head's parse wants more bytes than are buffered.
    bool head_wants_read() const noexcept { return head_wants_read_; }
    // Where the next read of a head goes (valid until head_read).
    boost::asio::mutable_buffer read_space() { return prepare_read(head_seen_ == 0); }
    // Takes that read's outcome and parses again.
    tl::expected<bool, Error> head_read(const net::IoResult& io);
    // The next piece of message `message`'s body; nullopt at its end.
    boost::asio::awaitable<PieceResult> read_piece(std::uint64_t message);
    // The same when the buffered bytes answer; nullopt: read_piece must wait.
    std::optional<PieceResult> piece_now(std::uint64_t message);
    // The same, the piece added to the end of `out`.
    AppendResult append_piece_now(std::uint64_t message, std::string& out);
    // True when read_piece answers without reading from the stream.
    bool piece_ready(std::uint64_t message) const noexcept;
    // The current message ends with its head (a 2xx to CONNECT): whatever
    // follows is not parsed.
    void end_message() noexcept { complete_ = true; }

    // Between messages: nothing unparsed is buffered and the stream has
    // nothing to read at this instant (no byte, no end). Never waits; a byte
    // it happens to take is lost, so only a connection that is dropped on
    // false may ask.
    bool quiet();

    std::uint64_t message() const noexcept { return message_; }
    bool complete() const noexcept { return complete_; }
    // For message `message` with a body of a known length, the bytes of it
    // not yet read from the stream (none buffered here); nullopt otherwise.
    std::optional<std::uint64_t> body_to_come(std::uint64_t message) const noexcept;
    bool failed() const noexcept { return failed_; }
    // When the last read that brought bytes ended, on the coarse monotonic
    // clock (see coarse_now()): for a reader that waits, when they came.
    std::int64_t last_bytes_at() const noexcept { return last_bytes_at_; }
    // Bytes read ahead from the stream and not parsed yet.
    std::size_t buffered() const noexcept { return buffer_.size() - start_; }
    // A body source of message `message` is still held (someone may read
    // from the stream for it): nothing else may read the stream meanwhile.
    bool body_held(std::uint64_t message) const noexcept { return message != 0 && held_body_ == message; }
    // Some bytes of the message whose head is being read have arrived (its
    // reading may have failed since).
    bool head_begun() const noexcept { return head_seen_ > 0 || start_ < buffer_.size(); }
    HeaderList take_trailers();
    // A field list done with (a head written): its room takes the next head
    // read, which then needs no allocation of its own.
    void reuse_fields(HeaderList&& fields) noexcept;

    // The stream with unparsed bytes put back in front; the wire is done.
    net::BoxedStream release();
    void close() noexcept;

    struct Parser;

private:
    friend class WireBody;

    // A read into the buffer, in two steps around the stream's read: where
    // it goes (`idle`: nothing of the next message has come yet), then what
    // came: true when some bytes did, false at the end of the stream.
    boost::asio::mutable_buffer prepare_read(bool idle);
    tl::expected<bool, Error> took(const net::IoResult& io);
    tl::expected<bool, Error> parse_head();
    tl::expected<bool, Error> finish_head();
    // The buffered bytes of a body of `length` bytes, up to its end, taken:
    // counted, and the message complete with its last byte. The view holds
    // until the buffer next changes.
    std::string_view take_length_bytes(std::uint64_t length) noexcept;
    void start_body_parser();
    tl::expected<void, Error> framing_of(WireHead& head, bool request, bool bodiless);

    net::BoxedStream stream_;
    H1Limits limits_;
    ReadBuffer buffer_;  // read ahead, not yet parsed: [start_, buffer_.size())
    std::size_t start_ = 0;
    HeadReader reader_;
    WireHead head_;
    // Beast's parser, for a chunked body or one that ends with the stream.
    std::unique_ptr<Parser> parser_;
    bool body_parser_ = false;  // parser_ reads the current message's body
    bool chunked_ = false;      // as the current message's head says
    std::optional<std::uint64_t> content_length_;
    HeaderList spare_fields_;  // emptied, kept for its room
    // Room for the body of one message (see WireBody::make).
    alignas(WireBody) std::byte body_room_[sizeof(WireBody)];
    bool body_room_taken_ = false;
    std::uint64_t held_body_ = 0;  // the message whose body source lives, 0: none
    std::uint64_t message_ = 0;
    bool complete_ = true;
    bool failed_ = false;
    bool eof_ = false;
    bool request_ = false;   // the current message is a request
    bool to_close_ = false;  // its body runs to the end of the stream, read without the parser
    std::uint64_t body_bytes_ = 0;
    std::size_t read_at_ = 0;  // where the pending read's bytes go
    std::int64_t last_bytes_at_ = 0;  // see last_bytes_at()
    // The head being read.
    bool head_request_ = false;
    bool head_skip_body_ = false;
    bool head_connect_ = false;
    bool head_wants_read_ = false;
    std::size_t head_seen_ = 0;  // bytes of this message the parser took
};

// Writing: a head's bytes (validated: no field or line can split the
// message) and a body in the chosen framing.
enum class Framing : std::uint8_t { None, Length, Chunked, Close };

tl::expected<void, Error> append_field(std::string& out, std::string_view name, std::string_view value);
// The same for a field known valid (HeaderList::known_valid): no checks.
void append_valid_field(std::string& out, std::string_view name, std::string_view value);
// "content-length: <length>" and its line end, in one append.
void append_content_length(std::string& out, std::uint64_t length);
// Every field of `fields` but those `skip(field)` picks, in order; only the
// fields not known valid are checked.
template <class Skip>
tl::expected<void, Error> append_fields(std::string& out, const HeaderList& fields, Skip skip) {
    const std::size_t valid = fields.known_valid();
    std::size_t i = 0;
    for (const auto& f : fields) {
        const bool known_valid = i++ < valid;
        if (skip(f)) continue;
        if (known_valid) {
            append_valid_field(out, f.name, f.value);
        } else if (auto ok = append_field(out, f.name, f.value); !ok) {
            return ok;
        }
    }
    return {};
}
// About the bytes of a head with these fields and a start line of
// `line_bytes`, and of a small body of a known length that joins it (see
// take_ready): reserved up front, the message is built without regrowing.
std::size_t head_bytes_hint(std::size_t line_bytes, const HeaderList& fields,
                            std::optional<std::uint64_t> body_length) noexcept;
// A connection keeps the buffer its last message was built in, emptied,
// for the next one (at most kKeptBufferBytes of room: connections may sit
// idle for long, and thousands of them at once).
inline constexpr std::size_t kKeptBufferBytes = 1024;
std::string reuse_buffer(std::string& spare) noexcept;
void keep_buffer(std::string& spare, std::string& used) noexcept;
// A message on its way out: the head's bytes, then its body in `framing`.
// The pieces that are there at once join the head (take_ready); when that
// is the whole message the caller writes it in its own frame, otherwise
// write_rest goes on waiting for the body.
struct Outgoing {
    Outgoing(std::string head, Body body, Framing framing);
    // `length`: the body's, as the caller asked it already (asking again
    // may go through several layers).
    Outgoing(std::string head, Body message_body, Framing message_framing, std::optional<std::uint64_t> body_length)
        : out(std::move(head)), body(std::move(message_body)), framing(message_framing), length(body_length) {}
    std::string out;  // bytes not yet written
    Body body;
    Framing framing;
    std::optional<std::uint64_t> length;  // the body's, as known when the message started
    std::uint64_t sent = 0;               // body bytes taken so far
    bool whole = false;                   // `out` holds the rest of the message
};
tl::expected<void, Error> take_ready(Outgoing& message);
// `stream` is by reference: it is the wire's, which the caller holds
// (through its shared pointer) while it co_awaits this at once.
boost::asio::awaitable<tl::expected<void, Error>> write_rest(net::ByteStream& stream, Outgoing& message);
// Reads a body that is not sent (a response that carries none) to its end,
// dropping what it gives.
boost::asio::awaitable<tl::expected<void, Error>> drain_body(Body& body);
tl::expected<void, Error> written(const net::IoResult& io);
// What `stream` takes of `out` at once, without a frame or a yield (see
// ByteWriter::try_write_some): the outcome when that decided it (all of it
// went, or the stream failed); none when the rest, from `sent` on, must be
// awaited with write_all.
std::optional<tl::expected<void, Error>> write_now(net::ByteStream& stream, std::string_view out, std::size_t& sent);
// All of the above, in a frame of its own.
boost::asio::awaitable<tl::expected<void, Error>> write_message(net::ByteStream& stream, std::string head, Body body,
                                                                Framing framing);

}  // namespace velder::http::detail
