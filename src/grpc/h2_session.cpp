#include "grpc/h2_session.hpp"

namespace velder::grpc::detail {

namespace {

http::H2Settings grpc_settings() {
    http::H2Settings s;
    s.stream_window_bytes = kStreamWindowBytes;
    s.connection_window_bytes = kConnectionWindowBytes;
    s.max_header_list_bytes = static_cast<std::uint32_t>(kMaxResponseHeaderBytes);
    s.peer_max_concurrent_streams_assumed = 100;
    // A request message (an event batch: tens of kilobytes) is held as its
    // caller shares it and written from there (take_output's pieces).
    s.data_without_copy = true;
    return s;
}

Metadata metadata_of(const http::HeaderList& fields) {
    Metadata m;
    for (const auto& f : fields) m.append(f.name, f.value);
    return m;
}

}  // namespace

H2Session::H2Session() : session_(http::H2Role::Client, grpc_settings()) {}

H2Session::~H2Session() = default;

tl::expected<void, std::string> H2Session::start() { return session_.start(); }

tl::expected<void, std::string> H2Session::receive(std::string_view bytes) { return session_.receive(bytes); }

tl::expected<void, std::string> H2Session::take_output(std::string& out, std::size_t limit,
                                                       std::vector<http::H2OutputPiece>& pieces) {
    return session_.take_output(out, limit, &pieces);
}

tl::expected<std::int32_t, std::string> H2Session::submit(const std::shared_ptr<H2Stream>& stream,
                                                          const http::HeaderList& fields) {
    auto h2 = session_.submit_request(fields, true);
    if (!h2) return tl::make_unexpected(std::move(h2.error()));
    stream->h2 = std::move(*h2);
    stream->id = stream->h2->id;
    stream->h2->on_change = [this, weak = std::weak_ptr<H2Stream>(stream), id = stream->id] {
        if (auto call = weak.lock()) {
            update(*call);
        } else {
            // The call was dropped before its stream closed: nobody reads
            // this stream any more, so its entry goes now rather than never.
            calls_.erase(id);
        }
    };
    calls_[stream->id] = stream;
    session_.send_shared_data(*stream->h2, std::move(stream->request_body), true);
    return stream->id;
}

void H2Session::update(H2Stream& call) {
    http::H2Stream& s = *call.h2;
    if (s.head_received && !call.head_received) {
        call.http_status = s.status();
        call.head_fields = metadata_of(s.head);
        call.head_received = true;
        call.trailers_only = s.head_ended_stream;
    }
    // The stream's window opens only as messages are taken (consume).
    while (!s.data.empty()) {
        const std::string chunk = s.data.take_front();
        if (!call.failure && !call.decoder.failure() && call.decoder.feed(chunk)) {
            // Oversized or compressed: nothing more of this response is wanted.
            session_.reset(s, http::kH2Cancel);
            s.data.clear();
        }
    }
    if (s.trailers_received && !call.trailers_received) {
        call.trailer_fields = metadata_of(s.trailers);
        call.trailers_received = true;
    }
    if (s.end_stream) call.end_stream = true;
    if (s.fault && !call.failure) {
        // The only fault the session finds on a stream: a head too large.
        call.failure = Status(StatusCode::ResourceExhausted, "the response header fields exceed " +
                                                                 std::to_string(kMaxResponseHeaderBytes) + " bytes");
    }
    if (s.closed && !call.closed) {
        call.closed = true;
        call.close_code = s.close_code;
        call.reset_by_peer = s.reset;
        calls_.erase(call.id);
    }
    call.changed();
}

void H2Session::reset(H2Stream& stream, std::uint32_t error_code) {
    if (stream.h2) session_.reset(*stream.h2, error_code);
}

void H2Session::consume(const H2Stream& stream, std::size_t bytes) {
    if (stream.h2) session_.consume(*stream.h2, bytes);
}

void H2Session::terminate() { session_.terminate(http::kH2NoError); }

void H2Session::fail_all(const Status& status) {
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [id, weak] : calls) {
        auto call = weak.lock();
        if (!call) continue;
        if (call->h2) call->h2->on_change = nullptr;
        if (!call->failure) call->failure = status;
        call->closed = true;
        call->changed();
    }
    session_.fail_all(status.message());
}

}  // namespace velder::grpc::detail
