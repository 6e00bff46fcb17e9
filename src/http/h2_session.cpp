#include "http/h2_session.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace velder::http {

namespace {

std::string nghttp2_text(int code) { return nghttp2_strerror(code); }

std::vector<nghttp2_nv> name_values(const HeaderList& fields) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& f : fields) {
        // nghttp2 copies names and values when the frame is submitted.
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                                 f.value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
}

// The allocator's sizes from 64 bytes up, four to a doubling: the smallest
// buffer of at least `need` bytes that wastes none of what it is given.
std::size_t buffer_bytes_for(std::size_t need) {
    if (need <= 64) return 64;
    const std::size_t step = std::bit_floor(need - 1) / 4;
    return (need + step - 1) / step * step;
}

}  // namespace

std::optional<std::uint64_t> content_length_of(const HeaderList& fields) {
    const auto text = fields.get("content-length");
    if (!text) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return n;
}

// Shared DATA shorter than this is copied into the output all the same: a
// piece of its own costs the writer a TLS record of its own.
constexpr std::size_t kMinOutputPieceBytes = 4096;

void H2HeldData::append(const char* bytes, std::size_t n) {
    size_ += n;
    while (n > 0) {
        if (pieces_.empty() || pieces_.back().size() == kMaxBytes) pieces_.emplace_back();
        std::string& tail = pieces_.back();
        const std::size_t take = std::min(n, kMaxBytes - tail.size());
        const std::size_t need = tail.size() + take;
        if (need > tail.capacity()) {
            // Made anew at the size chosen (a string's own growth doubles).
            const std::size_t capacity = std::min(buffer_bytes_for(need + 1) - 1, kMaxBytes);
            if (tail.empty()) {
                tail.reserve(capacity);
            } else {
                std::string grown;
                grown.reserve(capacity);
                grown.append(tail);
                tail.swap(grown);
            }
        }
        tail.append(bytes, take);
        bytes += take;
        n -= take;
    }
}

void H2HeldData::pop_front() noexcept {
    if (shared_) {
        shared_.reset();
    } else {
        pieces_.pop_front();
    }
    front_taken_ = 0;
}

void H2HeldData::share(std::shared_ptr<const std::string> bytes) {
    if (!bytes || bytes->empty()) return;
    if (!empty()) {
        append(bytes->data(), bytes->size());
        return;
    }
    size_ = bytes->size();
    shared_ = std::move(bytes);
}

std::pair<std::shared_ptr<const std::string>, std::string_view> H2HeldData::take_shared(std::size_t n) {
    const std::string_view bytes = front().substr(front_taken_, n);
    std::shared_ptr<const std::string> keep = shared_;
    front_taken_ += bytes.size();
    size_ -= bytes.size();
    if (front_taken_ == shared_->size()) pop_front();
    return {std::move(keep), bytes};
}

std::size_t H2HeldData::append_to(std::string& out, std::size_t n) {
    std::size_t copied = 0;
    while (copied < n && !empty()) {
        const std::string_view piece = front();
        const std::size_t take = std::min(n - copied, piece.size() - front_taken_);
        out.append(piece.data() + front_taken_, take);
        copied += take;
        front_taken_ += take;
        size_ -= take;
        if (front_taken_ == piece.size()) pop_front();
    }
    return copied;
}

std::string H2HeldData::take_front() {
    if (empty()) return {};
    std::string piece;
    if (shared_) {
        piece.assign(front().substr(front_taken_));
    } else {
        piece = std::move(pieces_.front());
        if (front_taken_ > 0) piece.erase(0, front_taken_);
    }
    size_ -= piece.size();
    pop_front();
    return piece;
}

std::size_t H2HeldData::copy_out(char* out, std::size_t n) {
    std::size_t copied = 0;
    while (copied < n && !empty()) {
        const std::string_view piece = front();
        const std::size_t take = std::min(n - copied, piece.size() - front_taken_);
        std::memcpy(out + copied, piece.data() + front_taken_, take);
        copied += take;
        front_taken_ += take;
        size_ -= take;
        if (front_taken_ == piece.size()) pop_front();
    }
    return copied;
}

void H2HeldData::clear() noexcept {
    shared_.reset();
    pieces_.clear();
    front_taken_ = 0;
    size_ = 0;
}

int H2Stream::status() const {
    const auto text = pseudo.get(":status");
    int code = 0;
    if (text) std::from_chars(text->data(), text->data() + text->size(), code);
    return code;
}

struct H2Session::Callbacks {
    static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        H2Session& session = self(user_data);
        if (session.role_ != H2Role::Server || frame->hd.type != NGHTTP2_HEADERS ||
            frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        auto stream = std::make_shared<H2Stream>();
        stream->id = frame->hd.stream_id;
        session.streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        H2Session& session = self(user_data);
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        H2Stream* s = session.find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        const H2Settings& limits = session.settings_;
        s->header_bytes += namelen + valuelen + 32;
        if (s->header_bytes > limits.max_header_list_bytes) {
            if (!s->fault) {
                s->fault = "the header fields exceed " + std::to_string(limits.max_header_list_bytes) + " bytes";
            }
            session.count_local_reset();
            // Resets the stream.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        const bool pseudo = namelen > 0 && name[0] == ':';
        if (!pseudo) ++s->field_count;
        const bool over = (limits.kept_head_bytes != 0 && s->header_bytes > limits.kept_head_bytes) ||
                          (limits.kept_head_fields != 0 && s->field_count > limits.kept_head_fields);
        if (over && s->head_received) {
            // Trailers cannot be answered any more, and dropping them would
            // lose data: the stream goes.
            if (!s->fault) s->fault = "the trailer fields exceed the head limits";
            session.count_local_reset();
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (over) {
            // The pseudo-header fields are still needed to answer.
            s->head_over_limit = true;
            if (!pseudo) return 0;
        }
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (!s->head_received) {
            auto& list = pseudo ? s->pseudo : s->head;
            // Room for a usual head at once rather than growing field by field.
            if (list.empty()) list.reserve(pseudo ? 4 : 8);
            list.append(std::move(n), std::move(v));
        } else if (!pseudo) {
            s->trailers.append(std::move(n), std::move(v));
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        H2Stream* s = self(user_data).find(frame->hd.stream_id);
        if (s != nullptr) {
            s->end_sent = true;
            s->changed();
        }
        return 0;
    }

    static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
        // nghttp2 resets the stream (or ends the connection) itself.
        if (frame->hd.stream_id != 0) self(user_data).count_local_reset();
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
                auto it = session.streams_.find(frame->hd.stream_id);
                if (it == session.streams_.end()) break;
                std::shared_ptr<H2Stream> s = it->second;
                const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
                bool announce = false;
                if (!s->head_received) {
                    const int status = s->status();
                    if (session.role_ == H2Role::Client && status >= 100 && status < 200) {
                        // An interim response: the real head follows.
                        s->pseudo = HeaderList();
                        s->head = HeaderList();
                        s->header_bytes = 0;
                        break;
                    }
                    s->head_received = true;
                    s->head_ended_stream = ends;
                    announce = session.role_ == H2Role::Server;
                    if (announce && !ends) s->announced_length = content_length_of(s->head);
                } else {
                    s->trailers_received = true;
                }
                if (ends) s->end_stream = true;
                if (announce && session.on_request) session.on_request(s);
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
        H2Session& session = self(user_data);
        H2Stream* s = session.find(stream_id);
        if (!session.settings_.connection_window_follows_reader) {
            nghttp2_session_consume_connection(ng, len);
            if (s == nullptr) return 0;
        } else {
            session.granted_ -= std::min(session.granted_, len);
            if (s != nullptr) s->received += len;
            if (s != nullptr && !s->reader_gone && !session.hold_room(len)) session.drop_overdraft(*s);
            if (s == nullptr || s->reader_gone) {
                // Nobody reads it: its windows open again at once.
                if (s != nullptr) nghttp2_session_consume_stream(ng, stream_id, len);
                session.settle();
                return 0;
            }
            s->unconsumed += len;
            session.buffered_ += len;
            session.budget_->add_buffered(static_cast<std::int64_t>(len));
            session.settle();
        }
        s->data.append(reinterpret_cast<const char*>(data), len);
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
        if (!s->end_stream) {
            s->reset = true;
            // A body cut off by the reset is not read any more.
            session.release(*s);
        }
        s->changed();
        if (s->on_close) s->on_close();
        return 0;
    }

    static ssize_t read_body(nghttp2_session* ng, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
        // By id, never through a pointer kept in nghttp2: once the connection
        // failed (fail_all) the stream may be gone while nghttp2 still holds
        // its body open, and what is left of it is reset.
        H2Session& session = self(user_data);
        H2Stream* s = session.find(stream_id);
        if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (session.settings_.data_without_copy) {
            // The bytes are taken in send_data_frame, right after this.
            const std::size_t n = std::min(length, s->out.size());
            if (n > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
            if (n == s->out.size() && s->out_end) {
                end_body(ng, *s, stream_id, data_flags);
            } else if (n == 0) {
                s->out_deferred = true;
                return NGHTTP2_ERR_DEFERRED;
            }
            return static_cast<ssize_t>(n);
        }
        const std::size_t n = s->out.copy_out(reinterpret_cast<char*>(buf), length);
        if (s->out.empty() && s->out_end) {
            end_body(ng, *s, stream_id, data_flags);
        } else if (n == 0) {
            s->out_deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        // A writer waiting for room may go on.
        if (n > 0) s->changed();
        return static_cast<ssize_t>(n);
    }

    // The body's last bytes: END_STREAM, or the trailers that carry it.
    static void end_body(nghttp2_session* ng, const H2Stream& s, std::int32_t stream_id, std::uint32_t* data_flags) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!s.out_trailers.empty()) {
            auto nva = name_values(s.out_trailers);
            if (nghttp2_submit_trailer(ng, stream_id, nva.data(), nva.size()) == 0) {
                *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
        }
    }

    // A DATA frame that read_body marked NO_COPY: its header, then `length`
    // bytes of the stream's `out`, appended to take_output()'s buffer.
    static int send_data_frame(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                               nghttp2_data_source*, void* user_data) {
        H2Session& session = self(user_data);
        H2Stream* s = session.find(frame->hd.stream_id);
        if (s == nullptr || session.sink_ == nullptr || length > s->out.size()) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        std::string& sink = *session.sink_;
        sink.append(reinterpret_cast<const char*>(framehd), 9);
        const std::size_t padding = frame->data.padlen;
        if (padding > 0) sink.push_back(static_cast<char>(padding - 1));
        if (session.pieces_ != nullptr && length >= kMinOutputPieceBytes && s->out.front_shared_holds(length)) {
            auto [keep, bytes] = s->out.take_shared(length);
            session.pieces_->push_back(H2OutputPiece{sink.size(), std::move(keep), bytes});
            session.piece_bytes_ += length;
        } else {
            s->out.append_to(sink, length);
        }
        if (padding > 1) sink.append(padding - 1, '\0');
        if (length > 0) s->changed();
        return 0;
    }
};

H2Session::H2Session(H2Role role, H2Settings settings) : role_(role), settings_(std::move(settings)) {
    if (!settings_.connection_window_follows_reader) return;
    budget_ = settings_.buffer_budget;
    if (!budget_) {
        // A budget of its own: the session holds at most its connection
        // window's worth, the initial window included.
        const auto window = static_cast<std::size_t>(
            std::max<std::int32_t>(settings_.connection_window_bytes, NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE));
        budget_ = std::make_shared<H2BufferBudget>(window - NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE);
    }
}

H2Session::~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (budget_) {
        if (ticket_) budget_->cancel(*ticket_);
        budget_->add_buffered(-static_cast<std::int64_t>(buffered_));
        budget_->give(reserved_);
        // Woken for room it no longer takes: the next in line hears of it.
        budget_->pass_on();
    }
}

tl::expected<void, std::string> H2Session::start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return tl::make_unexpected(nghttp2_text(rv));
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &Callbacks::on_invalid_frame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);
    if (settings_.data_without_copy) nghttp2_session_callbacks_set_send_data_callback(cbs, &Callbacks::send_data_frame);
    nghttp2_option* opt = nullptr;
    if (int rv = nghttp2_option_new(&opt); rv != 0) {
        nghttp2_session_callbacks_del(cbs);
        return tl::make_unexpected(nghttp2_text(rv));
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = 0;
    if (role_ == H2Role::Client) {
        nghttp2_option_set_peer_max_concurrent_streams(opt, settings_.peer_max_concurrent_streams_assumed);
        rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    } else {
        // Flood guards, stated here rather than left to the library's
        // defaults: a peer that sends SETTINGS or PING faster than it reads
        // the acknowledgements ends the connection after 1000 unsent ones;
        // RST_STREAM is allowed a burst of 1000 and 33 a second after that
        // (rapid reset); a SETTINGS frame holds at most 32 entries and a
        // head at most 8 CONTINUATION frames.
        nghttp2_option_set_max_outbound_ack(opt, 1000);
        nghttp2_option_set_max_settings(opt, 32);
        nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
        nghttp2_option_set_max_continuations(opt, 8);
        rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    }
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        return tl::make_unexpected(nghttp2_text(rv));
    }
    std::vector<nghttp2_settings_entry> entries;
    if (role_ == H2Role::Client) {
        entries.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    } else {
        entries.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams});
    }
    entries.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(settings_.stream_window_bytes)});
    entries.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_bytes});
    if (role_ == H2Role::Server && settings_.enable_connect_protocol) {
        entries.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
    }
    if (int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()); r != 0) {
        return tl::make_unexpected(nghttp2_text(r));
    }
    // The connection window stays the protocol's initial one: credit is
    // given only for DATA that has arrived (see settle_once()).
    if (budget_) return {};
    if (int r = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, settings_.connection_window_bytes);
        r != 0) {
        return tl::make_unexpected(nghttp2_text(r));
    }
    return {};
}

tl::expected<void, std::string> H2Session::receive(std::string_view bytes) {
    const ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) return tl::make_unexpected(nghttp2_text(static_cast<int>(rv)));
    // DATA that nghttp2 dropped took window without a callback (and it may
    // have given window back for it): only then has the window moved apart
    // from what the callbacks counted, and credit for it goes as for any.
    if (budget_ && granted_ != peer_window()) settle();
    return {};
}

tl::expected<void, std::string> H2Session::take_output(std::string& out, std::size_t limit,
                                                       std::vector<H2OutputPiece>* pieces) {
    // DATA sent without a copy is appended (or listed among the pieces) by
    // send_data_frame during mem_send, in order between the frames mem_send
    // gives back.
    sink_ = &out;
    pieces_ = pieces;
    piece_bytes_ = 0;
    const auto done = [this] {
        sink_ = nullptr;
        pieces_ = nullptr;
    };
    while (out.size() + piece_bytes_ < limit) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            done();
            return tl::make_unexpected(nghttp2_text(static_cast<int>(n)));
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    done();
    return {};
}

tl::expected<std::shared_ptr<H2Stream>, std::string> H2Session::submit_request(const HeaderList& fields,
                                                                               bool has_body) {
    if (role_ != H2Role::Client) return tl::make_unexpected(std::string("only a client sends requests"));
    auto stream = std::make_shared<H2Stream>();
    auto nva = name_values(fields);
    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_body;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
    if (id < 0) return tl::make_unexpected(nghttp2_text(id));
    stream->id = id;
    stream->out_attached = has_body;
    streams_[id] = stream;
    return stream;
}

tl::expected<void, std::string> H2Session::submit_response(H2Stream& stream, const HeaderList& fields, bool has_body) {
    if (role_ != H2Role::Server) return tl::make_unexpected(std::string("only a server sends responses"));
    if (streams_.count(stream.id) == 0) return tl::make_unexpected(std::string("the stream is closed"));
    auto nva = name_values(fields);
    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_body;
    const int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    if (rv != 0) return tl::make_unexpected(nghttp2_text(rv));
    stream.out_attached = has_body;
    return {};
}

tl::expected<void, std::string> H2Session::submit_interim(H2Stream& stream, const HeaderList& fields) {
    if (role_ != H2Role::Server) return tl::make_unexpected(std::string("only a server sends responses"));
    if (streams_.count(stream.id) == 0) return tl::make_unexpected(std::string("the stream is closed"));
    auto nva = name_values(fields);
    const int rv = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, nva.data(), nva.size(),
                                          nullptr);
    if (rv < 0) return tl::make_unexpected(nghttp2_text(rv));
    return {};
}

void H2Session::refuse(H2Stream& stream) {
    reset(stream, kH2RefusedStream);
    count_local_reset();
}

void H2Session::count_local_reset() {
    if (settings_.max_local_resets == 0 || ++local_resets_ <= settings_.max_local_resets) return;
    terminate(kH2EnhanceYourCalm);
}

void H2Session::send_data(H2Stream& stream, std::string_view bytes, bool end) {
    if (stream.out_end || !stream.out_attached || streams_.count(stream.id) == 0) return;
    stream.out.append(bytes.data(), bytes.size());
    if (end) stream.out_end = true;
    if (stream.out_deferred) {
        stream.out_deferred = false;
        nghttp2_session_resume_data(session_, stream.id);
    }
}

void H2Session::send_shared_data(H2Stream& stream, std::shared_ptr<const std::string> bytes, bool end) {
    if (stream.out_end || !stream.out_attached || streams_.count(stream.id) == 0) return;
    stream.out.share(std::move(bytes));
    send_data(stream, std::string_view(), end);
}

void H2Session::reset(H2Stream& stream, std::uint32_t error_code) {
    if (stream.id > 0 && streams_.count(stream.id) != 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
    }
}

void H2Session::consume(H2Stream& stream, std::size_t bytes) {
    if (!settings_.connection_window_follows_reader) {
        if (stream.id > 0 && streams_.count(stream.id) != 0) nghttp2_session_consume_stream(session_, stream.id, bytes);
        return;
    }
    const std::size_t taken = std::min(bytes, stream.unconsumed);
    if (window_open_ && taken > 0) {
        // A reader that keeps up earns its connection credit ahead, and a
        // wider window for its stream while the budget has room to spare
        // (what it then holds should it stall is counted in the budget as
        // ever: its DATA comes only with the connection's credit).
        ahead_ = std::min(kMaxCreditAhead, ahead_ + taken);
        const auto initial = static_cast<std::size_t>(settings_.stream_window_bytes);
        const std::size_t window = stream.grown_window != 0 ? stream.grown_window : initial;
        const std::size_t widest = std::max(kMaxStreamWindow, initial);
        // Only from the setting the peer has acknowledged: until then
        // nghttp2 counts the stream's window from the protocol's initial
        // one, and the acknowledgement adds the difference on top of
        // whatever the window was set to.
        if (window < widest && !stream.end_stream && stream.id > 0 && streams_.count(stream.id) != 0 &&
            stream_setting_acknowledged() && budget_->reserved() <= budget_->bound() / 2) {
            stream.grown_window = std::min(widest, window + taken);
            nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream.id,
                                                  static_cast<std::int32_t>(stream.grown_window));
        }
    }
    give_back(stream, taken);
}

void H2Session::release(H2Stream& stream) {
    if (!settings_.connection_window_follows_reader) return;
    stream.reader_gone = true;
    stream.data.clear();
    give_back(stream, stream.unconsumed);
}

void H2Session::give_back(H2Stream& stream, std::size_t bytes) {
    if (bytes == 0 || session_ == nullptr) return;
    stream.unconsumed -= bytes;
    buffered_ -= bytes;
    budget_->add_buffered(-static_cast<std::int64_t>(bytes));
    // A closed stream has no window of its own any more.
    if (stream.id > 0 && streams_.count(stream.id) != 0) {
        nghttp2_session_consume_stream(session_, stream.id, bytes);
        // nghttp2 gives the stream's window back once half of it was taken:
        // an upload read as it comes would then have about half its window
        // on the way. A quarter goes back here.
        const std::int32_t received = nghttp2_session_get_stream_effective_recv_data_length(session_, stream.id);
        const std::size_t taken = received > 0 && static_cast<std::size_t>(received) > stream.unconsumed
                                      ? static_cast<std::size_t>(received) - stream.unconsumed
                                      : 0;
        if (taken > 0 && taken >= static_cast<std::size_t>(settings_.stream_window_bytes) / 4) {
            nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream.id, static_cast<std::int32_t>(taken));
        }
    }
    settle();
}

bool H2Session::hold_room(std::size_t bytes) {
    const std::size_t covered = reserved_ + kInitialWindow;
    if (buffered_ + bytes <= covered) return true;
    // The peer sends against credit its idle connection kept no reservation
    // for: reserved where the budget has room, else overdrawn, as far as
    // one stream window (the most a single upload holds here).
    std::size_t need = buffered_ + bytes - covered;
    const std::size_t taken = budget_->take(need);
    reserved_ += taken;
    need -= taken;
    if (need == 0) return true;
    const auto cap = std::max<std::size_t>(static_cast<std::size_t>(settings_.stream_window_bytes), kInitialWindow);
    if (overdrawn_ + need > cap) return false;
    budget_->overdraw(need);
    reserved_ += need;
    overdrawn_ += need;
    return true;
}

void H2Session::drop_overdraft(H2Stream& stream) {
    // Reading on matters more than this stream: the rest of the connection
    // (its control frames, the others' WINDOW_UPDATEs) never waits behind
    // DATA that cannot be held. The peer hears to back off; its reader
    // learns why at once.
    if (!stream.fault) stream.fault = "the request body is beyond what the HTTP/2 request buffer can hold now";
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, kH2EnhanceYourCalm);
    release(stream);
    stream.changed();
}

void H2Session::keep_reserved(std::size_t keep) {
    if (reserved_ <= keep) return;
    const std::size_t back = reserved_ - keep;
    // What went beyond the bound is given back first.
    overdrawn_ -= std::min(overdrawn_, back);
    reserved_ = keep;
    budget_->give(back);
}

void H2Session::budget_room() {
    ticket_.reset();
    settle();
    // The budget woke this session for room that may serve others too (or
    // that this one, ended or served, no longer needs): the next in line
    // hears of what is left.
    if (budget_) budget_->pass_on();
}

void H2Session::settle() {
    if (!budget_ || session_ == nullptr) return;
    // Until the session is not short, or waits in the budget's queue: a
    // wait refused finds room that came back since, taken in the next
    // round (another session took it first: the wait is queued then).
    for (;;) {
        const std::size_t short_of = settle_once();
        if (short_of == 0 || ticket_ || !on_budget_room) return;
        if (auto ticket = budget_->wait(short_of, on_budget_room)) {
            ticket_ = ticket;
            return;
        }
    }
}

std::size_t H2Session::settle_once() {
    // What the peer may have here is the DATA held plus the connection
    // window it has; the first kInitialWindow of that is the session's own,
    // the rest is reserved from the budget. DATA that arrives moves bytes
    // from the window to what is held; credit moves them back, and is
    // given only as far as the reservation reaches.
    const std::size_t held = buffered_;
    const auto beyond_own = [held](std::size_t window) {
        return held + window > kInitialWindow ? held + window - kInitialWindow : 0;
    };
    std::size_t window = peer_window();
    // DATA that nghttp2 drops itself (on a stream it reset or closed,
    // beyond a content-length, padding) counts there as consumed at once,
    // and nghttp2 gives the connection window back for it on its own once
    // that is half the window. What it may still give back is counted as
    // given, and credit up to it costs nothing more (it takes the place of
    // nghttp2's). Whatever else widened the window counts as given too.
    granted_ = std::max(granted_, window);
    std::size_t owed = granted_ - window;
    std::size_t target = window;
    bool uploading = false;
    if (window_open_) {
        // The initial window again, wherever the budget has room.
        if (reserved_ < held) reserved_ += budget_->take(held - reserved_);
        std::size_t goal = window_goal(uploading);
        // Credit ahead only while the budget is less than half taken: the
        // rest stays for the DATA that readers hold. (Once it is more, what
        // readers free goes back rather than ahead.)
        if (goal > kInitialWindow) {
            if (reserved_ >= held && reserved_ < beyond_own(goal)) {
                reserved_ += budget_->take(beyond_own(goal) - reserved_, budget_->bound() / 2);
            }
            if (budget_->reserved() > budget_->bound() / 2) goal = kInitialWindow;
        }
        const std::size_t reach = reserved_ + kInitialWindow > held ? reserved_ + kInitialWindow - held : 0;
        target = std::min(goal, std::max(reach, window + owed));
        if (target > window) {
            // Credit goes out in pieces of a quarter of the initial window,
            // and at once when the peer is short of window (stalled readers
            // hold the rest): else the peer might wait for it for good.
            const std::size_t credit = target - window;
            if (credit >= kInitialWindow / 4 || window < kInitialWindow / 2 || credit_now_) {
                nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(credit));
                window = peer_window();
                // nghttp2 owes that much less: it counts our credit against
                // what it would give back.
                granted_ = std::max(granted_, window);
                owed = granted_ - window;
            }
        }
    }
    // Kept: what covers the window given (which cannot be taken back), what
    // nghttp2 may still give back and the credit about to go out; once the
    // connection ended, only what readers hold. Without an upload in
    // progress, the window beyond the initial one (credit ahead its last
    // upload left unused) is not kept: the peer can use it only on streams
    // it has yet to open, and what it then sends is reserved as it comes,
    // or overdrawn (hold_room()).
    const std::size_t given = std::max(window + owed, target);
    const std::size_t keep =
        !window_open_ ? held : beyond_own(uploading ? given : std::min<std::size_t>(given, kInitialWindow));
    keep_reserved(keep);
    // Short: the initial window is not the peer's again until readers take
    // bytes or the budget has room.
    const std::size_t short_of = window_open_ && held > reserved_ ? held - reserved_ : 0;
    if (short_of == 0 && ticket_) {
        budget_->cancel(*ticket_);
        ticket_.reset();
    }
    return short_of;
}

std::size_t H2Session::window_goal(bool& receiving) {
    // No more than the receiving streams could still send: their windows,
    // and no further than their announced lengths.
    std::size_t could_send = 0;
    receiving = false;
    for (const auto& [id, s] : streams_) {
        if (!s->head_received || s->end_stream || s->reader_gone) continue;
        receiving = true;
        if (ahead_ == 0) break;
        const std::int32_t window = nghttp2_session_get_stream_local_window_size(session_, id);
        if (window <= 0) continue;
        std::uint64_t n = static_cast<std::uint64_t>(window);
        if (s->announced_length) n = std::min(n, *s->announced_length - std::min(*s->announced_length, s->received));
        could_send += static_cast<std::size_t>(n);
        if (could_send >= kInitialWindow + ahead_) break;
    }
    // Idle: the next upload earns its credit ahead anew.
    if (!receiving) ahead_ = 0;
    if (ahead_ == 0) return kInitialWindow;
    return std::clamp(could_send, kInitialWindow, kInitialWindow + ahead_);
}

bool H2Session::stream_setting_acknowledged() const noexcept {
    return nghttp2_session_get_local_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) ==
           static_cast<std::uint32_t>(settings_.stream_window_bytes);
}

std::size_t H2Session::peer_window() const noexcept {
    if (session_ == nullptr) return 0;
    const std::int32_t window = nghttp2_session_get_local_window_size(session_);
    return window > 0 ? static_cast<std::size_t>(window) : 0;
}

void H2Session::signal_peer() {
    if (session_ == nullptr || terminated_) return;
    if (budget_) {
        // Credit held back to go out with more (see settle_once()) goes now.
        const std::size_t before = peer_window();
        credit_now_ = true;
        settle();
        credit_now_ = false;
        if (peer_window() > before) return;
    } else if (const std::int32_t unacknowledged = nghttp2_session_get_effective_recv_data_length(session_);
               unacknowledged > 0) {
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, unacknowledged);
        return;
    }
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
}

void H2Session::terminate(std::uint32_t error_code) {
    if (terminated_ || session_ == nullptr) return;
    terminated_ = true;
    nghttp2_session_terminate_session(session_, error_code);
}

void H2Session::finish() {
    if (terminated_ || finishing_ || session_ == nullptr) return;
    finishing_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

void H2Session::fail_all(const std::string& fault) {
    // The peer sends nothing more: only what readers still hold stays
    // reserved.
    window_open_ = false;
    settle();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
        if (!s->fault) s->fault = fault;
        s->closed = true;
        s->changed();
        // Whoever serves the stream can no longer answer: its work stops now
        // rather than when its own waits give up.
        if (s->on_close) s->on_close();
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

}  // namespace velder::http
