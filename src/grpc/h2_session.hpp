#pragma once
// The gRPC side of one HTTP/2 client session: the kit's HTTP/2 session in
// the client role, with gRPC's view of each call's stream on top (response
// head, length-prefixed messages, trailers, how it ended). Without any I/O:
// bytes from the server go in through receive(), bytes for the server come
// out of take_output(). Each stream's on_change runs whenever its state
// moves. Used on the connection's strand only.
//
// Flow control: the connection window is given back as soon as bytes arrive;
// a stream's window only when its reader takes a message (consume), so a slow
// reader holds the server back instead of growing our buffers. The stream
// window (8 MiB) exceeds the largest message, so one whole message always fits.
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

#include "grpc/framing.hpp"
#include "grpc/metadata.hpp"
#include "grpc/status.hpp"
#include "http/h2_session.hpp"

namespace velder::grpc::detail {

inline constexpr std::int32_t kStreamWindowBytes = 8 * 1024 * 1024;
inline constexpr std::int32_t kConnectionWindowBytes = 16 * 1024 * 1024;
// The most header bytes (names, values, 32 per field) one response may send.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

struct H2Stream {
    std::int32_t id = -1;

    std::shared_ptr<const std::string> request_body;  // framed request message, until submit() hands it on

    int http_status = 0;
    Metadata head_fields;  // every field of the response head except :status
    Metadata trailer_fields;
    bool head_received = false;
    bool trailers_only = false;  // the head ended the stream
    bool trailers_received = false;
    bool end_stream = false;  // the server finished its side
    bool closed = false;      // the stream is gone from the session
    bool reset_by_peer = false;
    std::uint32_t close_code = 0;  // HTTP/2 error code of the close

    MessageDecoder decoder;
    // A fault found here (response too large, connection lost): ends the call.
    std::optional<Status> failure;

    std::function<void()> on_change;
    void changed() const {
        if (on_change) on_change();
    }

    // The HTTP/2 stream underneath.
    std::shared_ptr<http::H2Stream> h2;
};

class H2Session {
public:
    H2Session();
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // Queues the client preface and SETTINGS. False with a reason when nghttp2
    // cannot set up a session.
    tl::expected<void, std::string> start();

    // Bytes from the server. A failure is fatal for the connection.
    tl::expected<void, std::string> receive(std::string_view bytes);
    // Appends what nghttp2 wants to send (at most about `limit` bytes), a
    // request message's DATA listed in `pieces` rather than copied
    // (http::H2Session::take_output).
    tl::expected<void, std::string> take_output(std::string& out, std::size_t limit,
                                                std::vector<http::H2OutputPiece>& pieces);

    // Opens a stream with these header fields (pseudo-headers first) and the
    // stream's request_body as its data. Gives the stream id.
    tl::expected<std::int32_t, std::string> submit(const std::shared_ptr<H2Stream>& stream, const http::HeaderList& fields);
    // Resets the stream when it is still open (HTTP/2 error code).
    void reset(H2Stream& stream, std::uint32_t error_code);
    // The reader took `bytes` of the stream's data.
    void consume(const H2Stream& stream, std::size_t bytes);

    // Sends GOAWAY: no new streams from either side.
    void terminate();

    // Gives every open stream this failure (the connection is gone).
    void fail_all(const Status& status);

    bool settings_received() const noexcept { return session_.settings_received(); }
    bool goaway_received() const noexcept { return session_.goaway_received(); }
    bool terminated() const noexcept { return session_.terminated(); }
    // True while a new stream may be opened here.
    bool can_open_stream() const { return session_.can_open_stream(); }
    bool wants_read() const { return session_.wants_read(); }
    bool wants_write() const { return session_.wants_write(); }
    std::size_t open_streams() const noexcept { return session_.open_streams(); }
    // Calls whose stream has not closed yet (for tests).
    std::size_t tracked_calls() const noexcept { return calls_.size(); }

private:
    // Carries what moved on the HTTP/2 stream over to the call's view.
    void update(H2Stream& call);

    http::H2Session session_;
    std::map<std::int32_t, std::weak_ptr<H2Stream>> calls_;
};

}  // namespace velder::grpc::detail
