#include "grpc/h2_session.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nghttp2/nghttp2.h>

namespace velder::grpc::detail {

namespace {

constexpr std::uint32_t kMaxConcurrentStreamsAssumed = 100;

std::string nghttp2_text(int code) { return nghttp2_strerror(code); }

}  // namespace

struct H2Session::Callbacks {
    static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        H2Stream* s = self(user_data).find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        s->header_bytes += namelen + valuelen + 32;
        if (s->header_bytes > kMaxResponseHeaderBytes) {
            if (!s->failure) {
                s->failure = Status(StatusCode::ResourceExhausted,
                                    "the response header fields exceed " + std::to_string(kMaxResponseHeaderBytes) +
                                        " bytes");
            }
            // Resets the stream.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
            if (n == ":status") {
                int code = 0;
                std::from_chars(v.data(), v.data() + v.size(), code);
                s->http_status = code;
            } else if (!n.empty() && n.front() != ':') {
                s->head_fields.append(n, std::move(v));
            }
        } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
            if (!n.empty() && n.front() != ':') s->trailer_fields.append(n, std::move(v));
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        H2Session& session = self(user_data);
        switch (frame->hd.type) {
            case NGHTTP2_SETTINGS:
                if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) session.settings_received_ = true;
                break;
            case NGHTTP2_GOAWAY: session.goaway_received_ = true; break;
            case NGHTTP2_HEADERS: {
                H2Stream* s = session.find(frame->hd.stream_id);
                if (s == nullptr) break;
                const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
                if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
                    if (s->http_status >= 100 && s->http_status < 200) {
                        // An interim response: the real head follows.
                        s->http_status = 0;
                        s->head_fields = Metadata();
                        break;
                    }
                    s->head_received = true;
                    s->trailers_only = ends;
                } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
                    s->trailers_received = true;
                }
                if (ends) s->end_stream = true;
                s->changed();
                break;
            }
            case NGHTTP2_DATA: {
                H2Stream* s = session.find(frame->hd.stream_id);
                if (s != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    s->end_stream = true;
                    s->changed();
                }
                break;
            }
            default: break;
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        nghttp2_session_consume_connection(ng, len);
        H2Stream* s = self(user_data).find(stream_id);
        if (s == nullptr) return 0;
        if (s->failure || s->decoder.failure()) return 0;
        if (s->decoder.feed(std::string_view(reinterpret_cast<const char*>(data), len))) {
            // Oversized or compressed: nothing more of this response is wanted.
            nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
        }
        s->changed();
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
        H2Session& session = self(user_data);
        auto it = session.streams_.find(stream_id);
        if (it == session.streams_.end()) return 0;
        std::shared_ptr<H2Stream> s = std::move(it->second);
        session.streams_.erase(it);
        s->closed = true;
        s->close_code = error_code;
        if (!s->end_stream) s->reset_by_peer = true;
        s->changed();
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<H2Stream*>(source->ptr);
        const std::size_t n = std::min(length, s->request_body.size() - s->sent);
        if (n > 0) std::memcpy(buf, s->request_body.data() + s->sent, n);
        s->sent += n;
        if (s->sent == s->request_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

H2Session::H2Session() = default;

H2Session::~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
}

tl::expected<void, std::string> H2Session::start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return tl::make_unexpected(nghttp2_text(rv));
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
    nghttp2_option* opt = nullptr;
    if (int rv = nghttp2_option_new(&opt); rv != 0) {
        nghttp2_session_callbacks_del(cbs);
        return tl::make_unexpected(nghttp2_text(rv));
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_peer_max_concurrent_streams(opt, kMaxConcurrentStreamsAssumed);
    const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        return tl::make_unexpected(nghttp2_text(rv));
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindowBytes)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxResponseHeaderBytes)},
    };
    if (int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); r != 0) {
        return tl::make_unexpected(nghttp2_text(r));
    }
    if (int r = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindowBytes);
        r != 0) {
        return tl::make_unexpected(nghttp2_text(r));
    }
    return {};
}

tl::expected<void, std::string> H2Session::receive(std::string_view bytes) {
    const ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) return tl::make_unexpected(nghttp2_text(static_cast<int>(rv)));
    return {};
}

tl::expected<void, std::string> H2Session::take_output(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return tl::make_unexpected(nghttp2_text(static_cast<int>(n)));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return {};
}

tl::expected<std::int32_t, std::string> H2Session::submit(
    const std::shared_ptr<H2Stream>& stream, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &Callbacks::read_body;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (id < 0) return tl::make_unexpected(nghttp2_text(id));
    stream->id = id;
    streams_[id] = stream;
    return id;
}

void H2Session::reset(H2Stream& stream, std::uint32_t error_code) {
    if (stream.id > 0 && streams_.count(stream.id) != 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
    }
}

void H2Session::consume(const H2Stream& stream, std::size_t bytes) {
    if (stream.id > 0 && streams_.count(stream.id) != 0) nghttp2_session_consume_stream(session_, stream.id, bytes);
}

void H2Session::terminate() {
    if (terminated_ || session_ == nullptr) return;
    terminated_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void H2Session::fail_all(const Status& status) {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
        if (!s->failure) s->failure = status;
        s->closed = true;
        s->changed();
    }
}

bool H2Session::can_open_stream() const {
    if (session_ == nullptr || goaway_received_ || terminated_) return false;
    return nghttp2_session_get_next_stream_id(session_) <= 0x7FFFFFFFu;
}

bool H2Session::wants_read() const { return session_ != nullptr && nghttp2_session_want_read(session_) != 0; }
bool H2Session::wants_write() const { return session_ != nullptr && nghttp2_session_want_write(session_) != 0; }

H2Stream* H2Session::find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

}  // namespace velder::grpc::detail
