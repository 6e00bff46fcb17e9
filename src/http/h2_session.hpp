#pragma once
// An HTTP/2 session on nghttp2, client or server, without any I/O: bytes
// from the peer go in through receive(), bytes for the peer come out of
// take_output(). It keeps each stream's state (head, data, trailers, how it
// ended) in an H2Stream and calls the stream's on_change whenever that state
// moves. Used from one strand only.
//
// Flow control: a stream's window is given back only when its reader says it
// consumed the bytes (consume()), so a slow reader holds its peer back
// instead of growing our buffers. The connection window is given back as
// bytes arrive, or, with connection_window_follows_reader, against a budget
// (H2BufferBudget, shared by the connections it bounds). Then what the peer
// may have here is the DATA held for readers plus the connection window it
// has been given and not used yet (counting the window nghttp2 gives back by
// itself for DATA it drops: on a stream it reset or closed, beyond a
// content-length, padding); of that, the protocol's initial window
// (65,535 bytes) is the session's own and the rest is reserved from the
// budget, so an idle connection holds nothing of it. Credit for DATA that
// arrives is given at once while the budget has room for the bytes held,
// else as readers take bytes: a few streams whose readers stall (each
// holding at most its stream window) thus leave the others the connection
// window while the budget holds, however many connections share it.
//
// While its streams upload and their readers keep up, a connection is also
// given credit ahead of its data (the window beyond the initial one grows
// with what its readers take, up to kMaxCreditAhead and what its receiving
// streams could still send, and only while the budget is less than half
// taken), and their streams' windows grow the same way up to
// kMaxStreamWindow (from our stream setting, once the peer has acknowledged
// it: nghttp2 applies it only then): a peer a few milliseconds away is not
// held to 64 KiB a round trip. Credit given cannot be taken back: while an
// upload goes on, it stays reserved until the peer has used it. Once no
// stream is receiving, what is left of it beyond the initial window is not
// kept reserved: the peer can use it only on streams it has yet to open,
// and connections that uploaded once would otherwise hold the budget (and
// with it every other connection's credit ahead) while they sit idle. Should
// the peer send against it while the budget has no room, the connection
// still reads on (its PINGs, SETTINGS, WINDOW_UPDATEs, resets and new
// streams are never held behind DATA): the session overdraws the budget,
// by at most a stream window's worth (one such upload at a time always
// goes through), and a stream whose DATA would take it further is reset
// (ENHANCE_YOUR_CALM) and its bytes dropped. No credit goes out meanwhile,
// so the peer's leftover window only shrinks. A reader that goes away gives
// back what it left (release()).
//
// The server role keeps nghttp2's HTTP messaging checks on (pseudo-header
// fields, content-length against DATA, connection-specific fields, CONNECT).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "http/fields.hpp"
#include "http/h2_buffer_budget.hpp"
#include "runtime/fifo_vector.hpp"

struct nghttp2_session;

namespace velder::http {

enum class H2Role : std::uint8_t { Client, Server };

struct H2Settings {
    // Streams the peer may open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
    std::uint32_t max_concurrent_streams = 100;
    // Our receive window per stream and for the whole connection.
    std::int32_t stream_window_bytes = 1024 * 1024;
    std::int32_t connection_window_bytes = 16 * 1024 * 1024;
    // The connection window follows the readers (see above), against
    // `buffer_budget`; without one, the session holds at most
    // connection_window_bytes (the initial window included), beyond which
    // credit comes only as readers take bytes.
    bool connection_window_follows_reader = false;
    std::shared_ptr<H2BufferBudget> buffer_budget;
    // The most header bytes (names, values, 32 per field) one head may carry.
    std::uint32_t max_header_list_bytes = 64 * 1024;
    // Server: accept extended CONNECT (SETTINGS_ENABLE_CONNECT_PROTOCOL).
    bool enable_connect_protocol = false;
    // Client: streams assumed allowed before the server's SETTINGS arrive.
    std::uint32_t peer_max_concurrent_streams_assumed = 100;
    // Streams we may reset for the peer's faults (invalid frames, heads
    // over the limit, streams refused) before the connection ends with
    // ENHANCE_YOUR_CALM: a peer that keeps provoking resets is abusing us.
    std::uint32_t max_local_resets = 1024;
    // A request head is kept only up to these (RFC 7541 sizes, regular
    // fields counted); the rest of its fields are dropped and the stream is
    // marked head_over_limit, so the server can answer instead of holding
    // everything up to max_header_list_bytes. Zero: no such limit.
    std::uint32_t kept_head_bytes = 0;
    std::uint32_t kept_head_fields = 0;
    // DATA bytes go from a stream's `out` straight into take_output()'s
    // buffer, behind their frame header (nghttp2's NO_COPY path), instead
    // of through nghttp2's frame buffer: one copy of a body rather than two.
    bool data_without_copy = false;
};

// Stream DATA that take_output() leaves where it is, shared
// (H2HeldData::share): it goes out at `at` in the output, before the byte
// there, and `keep` holds it until it is written.
struct H2OutputPiece {
    std::size_t at = 0;
    std::shared_ptr<const std::string> keep;
    std::string_view bytes;
};

// HTTP/2 error codes used here.
inline constexpr std::uint32_t kH2NoError = 0x0;
inline constexpr std::uint32_t kH2InternalError = 0x2;
inline constexpr std::uint32_t kH2RefusedStream = 0x7;
inline constexpr std::uint32_t kH2Cancel = 0x8;
inline constexpr std::uint32_t kH2EnhanceYourCalm = 0xb;

// A head's content-length as a number; none when absent or not a plain
// decimal (nghttp2 has checked the field against the DATA by then).
std::optional<std::uint64_t> content_length_of(const HeaderList& fields);

// Stream bytes in order (DATA received and not yet taken by its reader, or
// queued to go out), in pieces of at most kMaxBytes. A piece's buffer is allocated at one of the allocator's sizes
// (four to a doubling; its capacity one less, for the terminating byte), so
// what a stalled stream holds stays near the bytes counted for it: a growing
// contiguous buffer would hold up to twice those. The largest piece is
// jemalloc's largest small size: from 16 KiB up an allocation gets a page of
// its own beside it (the allocator's random offset for large sizes), a
// quarter more for a 16 KiB piece. Pieces are taken whole, without a copy.
class H2HeldData {
public:
    static constexpr std::size_t kMaxBytes = 14 * 1024 - 1;

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    void append(const char* bytes, std::size_t n);
    // The oldest piece, whole (the front of it when part was copied out).
    std::string take_front();
    // Copies up to `n` bytes from the front into `out`; returns how many.
    std::size_t copy_out(char* out, std::size_t n);
    // The same, appended to `out`.
    std::size_t append_to(std::string& out, std::size_t n);
    // Drops every byte and frees the buffers.
    void clear() noexcept;
    // Holds `bytes` as they are, without a copy, when nothing is held (else
    // appends a copy). Its owner shares them and leaves them unchanged; the
    // reference goes as soon as the last byte is taken, or with clear().
    void share(std::shared_ptr<const std::string> bytes);
    // Whether shared bytes are still held.
    bool holds_shared() const noexcept { return shared_ != nullptr; }
    // With shared bytes in front, at least `n` of them: takes `n` without a
    // copy, with a reference that keeps them.
    bool front_shared_holds(std::size_t n) const noexcept { return shared_ && shared_->size() - front_taken_ >= n; }
    std::pair<std::shared_ptr<const std::string>, std::string_view> take_shared(std::size_t n);

private:
    // The front piece: the shared bytes while held, then the owned pieces.
    std::string_view front() const noexcept {
        return shared_ ? std::string_view(*shared_) : std::string_view(pieces_.front());
    }
    void pop_front() noexcept;

    std::shared_ptr<const std::string> shared_;  // ahead of pieces_
    runtime::FifoVector<std::string> pieces_;
    std::size_t front_taken_ = 0;  // bytes of the front piece already copied out
    std::size_t size_ = 0;
};

struct H2Stream {
    std::int32_t id = -1;

    // Received: the final head (interim 1xx heads are dropped), split into
    // pseudo-header fields and the others, both in received order.
    HeaderList pseudo;
    HeaderList head;
    HeaderList trailers;
    std::size_t header_bytes = 0;
    std::size_t field_count = 0;  // regular fields received (head and trailers)
    bool head_received = false;
    bool head_ended_stream = false;  // no body follows the head
    bool head_over_limit = false;    // fields beyond kept_head_* were dropped
    // Server: the request head announced an empty body (content-length: 0);
    // set by h2_request, which moves `head` into the request.
    bool announced_empty_body = false;
    bool trailers_received = false;
    bool end_stream = false;  // the peer finished its side
    H2HeldData data;          // DATA received and not yet taken by the reader
    std::size_t unconsumed = 0;  // DATA received whose window has not been given back
    std::uint64_t received = 0;  // DATA received in all
    std::size_t grown_window = 0;  // its receive window once grown beyond the initial one
    // The request's announced content-length (server), read as its head
    // arrives: credit ahead is never given beyond what is still to come.
    std::optional<std::uint64_t> announced_length;
    bool reader_gone = false;    // release(): DATA arriving now is dropped at once
    // Ended here: the stream closed (reset = before the peer finished).
    bool closed = false;
    bool reset = false;
    std::uint32_t close_code = 0;
    // A fault found here (a head too large, the connection lost).
    std::optional<std::string> fault;

    // To send: bytes queued by send_data(), not yet taken by nghttp2. Each
    // piece is freed as soon as nghttp2 has taken it, so a slow reader's
    // stream holds no more than what is queued.
    H2HeldData out;
    bool out_end = false;
    HeaderList out_trailers;
    bool out_attached = false;  // a data provider is attached
    bool out_deferred = false;
    bool end_sent = false;  // our END_STREAM went out (on the head or the last DATA)

    // A ":status" (responses) or another pseudo field's value.
    std::optional<std::string_view> pseudo_field(std::string_view name) const { return pseudo.get(name); }
    int status() const;

    std::function<void()> on_change;
    // Server: the session closed the stream (our response ended, or the peer
    // reset it), or the whole connection went (fail_all).
    std::function<void()> on_close;
    void changed() const {
        if (on_change) on_change();
    }
};

class H2Session {
public:
    // The most connection credit given ahead of DATA, beyond the initial
    // window (with connection_window_follows_reader).
    static constexpr std::size_t kMaxCreditAhead = 4 * 1024 * 1024;
    // The widest a stream's window grows while its reader keeps up.
    static constexpr std::size_t kMaxStreamWindow = 1024 * 1024;

    H2Session(H2Role role, H2Settings settings);
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    H2Role role() const noexcept { return role_; }

    // Queues our SETTINGS (and, as a client, the preface). A server expects
    // the client preface as the first bytes received.
    tl::expected<void, std::string> start();

    // Bytes from the peer. A failure is fatal for the connection.
    tl::expected<void, std::string> receive(std::string_view bytes);
    // Appends what nghttp2 wants to send (at most about `limit` bytes).
    // With `pieces` (and data_without_copy), DATA of shared bytes is not
    // copied: it is listed there, to be written in its place in `out`.
    tl::expected<void, std::string> take_output(std::string& out, std::size_t limit,
                                                std::vector<H2OutputPiece>* pieces = nullptr);

    // Client: opens a stream with these fields (pseudo-header fields first).
    // `has_body`: DATA follows through send_data(); else the head ends the
    // stream.
    tl::expected<std::shared_ptr<H2Stream>, std::string> submit_request(const HeaderList& fields, bool has_body);
    // Server: called once per stream the peer opens, when its head arrived.
    std::function<void(std::shared_ptr<H2Stream>)> on_request;
    // Server: the response head (":status" first); DATA follows unless
    // `has_body` is false.
    tl::expected<void, std::string> submit_response(H2Stream& stream, const HeaderList& fields, bool has_body);

    // Server: an interim response head (":status" 1xx first).
    tl::expected<void, std::string> submit_interim(H2Stream& stream, const HeaderList& fields);
    // Server: refuses a stream nobody will serve (REFUSED_STREAM); counts
    // towards max_local_resets.
    void refuse(H2Stream& stream);

    // Bytes queued by send_data() that nghttp2 has not taken yet.
    static std::size_t pending_output(const H2Stream& stream) noexcept { return stream.out.size(); }
    // Queues body bytes of the stream; `end` ends our side (with the
    // stream's out_trailers, if any, as a trailer section).
    void send_data(H2Stream& stream, std::string_view bytes, bool end);
    // The same, holding shared bytes without a copy when nothing is queued
    // (H2HeldData::share): their owner leaves them unchanged meanwhile.
    void send_shared_data(H2Stream& stream, std::shared_ptr<const std::string> bytes, bool end);
    // Resets the stream when it is still open (HTTP/2 error code).
    void reset(H2Stream& stream, std::uint32_t error_code);
    // The reader took `bytes` of the stream's data: its window opens again.
    void consume(H2Stream& stream, std::size_t bytes);
    // The stream's reader is gone: what it left unread is given back, and
    // DATA that still arrives is dropped (with
    // connection_window_follows_reader; else nothing happens).
    void release(H2Stream& stream);
    // DATA held for readers across all streams, stream window not yet given
    // back (with connection_window_follows_reader).
    std::size_t buffered_bytes() const noexcept { return buffered_; }
    // What this session holds of its budget (with
    // connection_window_follows_reader).
    std::size_t reserved_bytes() const noexcept { return reserved_; }
    // The connection window the peer has been given and not used yet
    // (credit queued to go out counts as given).
    std::size_t peer_window() const noexcept;
    // What this session holds of its budget beyond the bound (see above).
    std::size_t overdrawn_bytes() const noexcept { return overdrawn_; }
    // Runs, from any thread, when the budget may have room again for a
    // session that waits for it; the owner then calls budget_room() on the
    // session's strand.
    std::function<void()> on_budget_room;
    void budget_room();

    // Sends the connection window's credit not sent yet, or a PING when
    // there is none: the peer hears from us now.
    void signal_peer();

    // GOAWAY: no new streams from either side.
    void terminate(std::uint32_t error_code = kH2NoError);
    // Server: GOAWAY (NO_ERROR) naming the last stream taken, which go on to
    // their end; the peer opens no more, and once they have ended the
    // session wants neither to read nor to write.
    void finish();
    // The connection is gone: every open stream closes with this fault (and
    // its on_close runs).
    void fail_all(const std::string& fault);

    bool settings_received() const noexcept { return settings_received_; }
    bool goaway_received() const noexcept { return goaway_received_; }
    bool terminated() const noexcept { return terminated_; }
    // Client: true while a new stream may be opened here.
    bool can_open_stream() const;
    bool wants_read() const;
    bool wants_write() const;
    std::size_t open_streams() const noexcept { return streams_.size(); }

private:
    struct Callbacks;
    H2Stream* find(std::int32_t id) const;
    // A stream reset for the peer's fault; too many end the connection.
    void count_local_reset();
    // Gives back the window of `bytes` of the stream's DATA.
    void give_back(H2Stream& stream, std::size_t bytes);
    // Brings the reservation and the connection credit in line with what is
    // held (with connection_window_follows_reader).
    void settle();
    // Room for `bytes` more DATA held: within the reservation and the
    // initial window, else reserved, else overdrawn up to the cap. False:
    // the bytes cannot be held.
    bool hold_room(std::size_t bytes);
    // The stream's DATA could not be held: it is reset and its bytes dropped.
    void drop_overdraft(H2Stream& stream);
    // Gives back reserved bytes beyond `keep`.
    void keep_reserved(std::size_t keep);
    // One round of it: what the session is still short of.
    std::size_t settle_once();
    // The connection window worth giving now: the initial one, or more
    // while streams upload (see above); `receiving`: whether any does.
    std::size_t window_goal(bool& receiving);
    // Whether the peer has acknowledged our stream window setting (nghttp2
    // applies it only then).
    bool stream_setting_acknowledged() const noexcept;

    H2Role role_;
    H2Settings settings_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    bool settings_received_ = false;
    bool goaway_received_ = false;
    bool terminated_ = false;
    bool finishing_ = false;
    std::uint32_t local_resets_ = 0;
    std::string* sink_ = nullptr;  // take_output()'s buffer while it runs (data_without_copy)
    std::vector<H2OutputPiece>* pieces_ = nullptr;  // and its pieces, if it takes them
    std::size_t piece_bytes_ = 0;                   // the bytes listed there
    // With connection_window_follows_reader:
    static constexpr std::size_t kInitialWindow = 65535;  // the protocol's: the session's own
    std::shared_ptr<H2BufferBudget> budget_;
    std::size_t buffered_ = 0;             // DATA held for readers
    // The connection window given and not used on DATA that reached us:
    // peer_window() and what nghttp2 may still give back by itself.
    std::size_t granted_ = kInitialWindow;
    std::size_t reserved_ = 0;             // held of the budget: at least buffered_ + granted_ - kInitialWindow
    std::size_t overdrawn_ = 0;            // of it, taken beyond the budget's bound (hold_room())
    std::size_t ahead_ = 0;                // credit ahead earned by what readers took (at most kMaxCreditAhead)
    std::optional<std::uint64_t> ticket_;  // waiting for room in the budget
    bool window_open_ = true;              // until the connection ends: the peer may still send
    bool credit_now_ = false;              // signal_peer(): credit goes out however little
};

}  // namespace velder::http
