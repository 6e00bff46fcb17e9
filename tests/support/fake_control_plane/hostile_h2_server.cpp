#include "support/fake_control_plane/hostile_h2_server.hpp"

#include "support/fake_control_plane/serving_thread.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace velder::fakecp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

nghttp2_nv field(const char* name, const char* value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                      std::strlen(value), NGHTTP2_NV_FLAG_NONE};
}

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// What one connection's nghttp2 callbacks collect for its serving loop.
struct Exchange {
    H2Fault fault;
    std::map<std::int32_t, std::string> paths;   // requests still arriving
    std::vector<std::int32_t> complete;          // requests whose END_STREAM arrived
    std::map<std::int32_t, std::string> bodies;  // response bodies being sent
    std::map<std::int32_t, std::size_t> sent;
};

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        ex.paths[frame->hd.stream_id];
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path")
        ex.paths[frame->hd.stream_id] = std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const bool request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (request_part && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && ex.paths.contains(frame->hd.stream_id))
        ex.complete.push_back(frame->hd.stream_id);
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    ex.paths.erase(stream_id);
    ex.bodies.erase(stream_id);
    ex.sent.erase(stream_id);
    return 0;
}

ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* data_flags, nghttp2_data_source*, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::string& body = ex.bodies[stream_id];
    std::size_t& at = ex.sent[stream_id];
    const std::size_t n = std::min(length, body.size() - at);
    std::memcpy(buf, body.data() + at, n);
    at += n;
    if (at == body.size()) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        if (ex.fault == H2Fault::TruncatedGrpcMessage) {
            // The status comes in trailers, as a gRPC server sends it.
            *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            nghttp2_nv ok = field("grpc-status", "0");
            if (nghttp2_submit_trailer(session, stream_id, &ok, 1) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }
    return static_cast<ssize_t>(n);
}

// A gRPC frame header announcing 1000 bytes, and 10 of them.
std::string cut_grpc_message() {
    std::string out("\0\0\0\x03\xe8", 5);
    out += "truncated!";
    return out;
}

}  // namespace

const char* fault_name(H2Fault fault) {
    switch (fault) {
        case H2Fault::WrongContentType:
            return "wrong content type";
        case H2Fault::TruncatedGrpcMessage:
            return "truncated gRPC message";
        case H2Fault::TruncatedH2Frame:
            return "truncated HTTP/2 frame";
    }
    return "?";
}

struct HostileH2Server::Impl : std::enable_shared_from_this<Impl> {
    TlsIdentity identity;
    std::string address;
    std::uint16_t port = 0;
    H2Fault fault;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> answered;
    std::size_t accepted = 0;

    // Only touched by the thread that calls start() and stop().
    std::unique_ptr<asio::ssl::context> tls;
    ServingThread serving;

    void record(std::string path) {
        std::lock_guard lock(mu);
        answered.push_back(std::move(path));
        cv.notify_all();
    }

    // Queues the fault's answer to one complete request; true when the
    // connection is to be cut after what is queued.
    bool answer(nghttp2_session* session, Exchange& ex, std::int32_t stream_id) {
        record(ex.paths[stream_id]);
        nghttp2_data_provider body{};
        body.read_callback = read_body;
        switch (fault) {
            case H2Fault::WrongContentType: {
                std::array<nghttp2_nv, 2> head = {field(":status", "200"),
                                                  field("content-type", "text/html; charset=utf-8")};
                ex.bodies[stream_id] = "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>";
                nghttp2_submit_response(session, stream_id, head.data(), head.size(), &body);
                return false;
            }
            case H2Fault::TruncatedGrpcMessage: {
                std::array<nghttp2_nv, 2> head = {field(":status", "200"), field("content-type", "application/grpc")};
                ex.bodies[stream_id] = cut_grpc_message();
                nghttp2_submit_response(session, stream_id, head.data(), head.size(), &body);
                return false;
            }
            case H2Fault::TruncatedH2Frame: {
                std::array<nghttp2_nv, 2> head = {field(":status", "200"), field("content-type", "application/grpc")};
                nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, stream_id, nullptr, head.data(), head.size(),
                                       nullptr);
                return true;
            }
        }
        return false;
    }

    // A DATA frame header announcing 1024 bytes for `stream_id`, and 15 of them.
    static std::string cut_frame(std::int32_t stream_id) {
        std::string out("\x00\x04\x00\x00\x00", 5);
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream_id >> shift) & 0xff);
        return out + cut_grpc_message();
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [shaken] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (shaken) co_return;
        {
            std::lock_guard lock(mu);
            ++accepted;
        }

        Exchange ex{fault, {}, {}, {}, {}};
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_session* raw = nullptr;
        nghttp2_session_server_new(&raw, callbacks, &ex);
        nghttp2_session_callbacks_del(callbacks);
        std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session(raw, nghttp2_session_del);
        nghttp2_settings_entry streams{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
        nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, &streams, 1);

        std::array<std::uint8_t, 16 * 1024> buf;
        std::string out;
        for (;;) {
            bool cut = false;
            std::int32_t cut_stream = 0;
            for (std::int32_t id : std::exchange(ex.complete, {})) {
                if (answer(raw, ex, id)) {
                    cut = true;
                    cut_stream = id;
                    break;
                }
            }
            out.clear();
            for (;;) {
                const std::uint8_t* data = nullptr;
                const ssize_t n = nghttp2_session_mem_send(raw, &data);
                if (n <= 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (cut) out += cut_frame(cut_stream);
            if (!out.empty()) {
                auto [wrote, written] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
                if (wrote) break;
            }
            if (cut) break;
            if (!nghttp2_session_want_read(raw) && !nghttp2_session_want_write(raw)) break;
            auto [read, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
            if (read) break;
            if (nghttp2_session_mem_recv(raw, buf.data(), n) < 0) break;
        }
        boost::system::error_code ignored;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.lowest_layer().close(ignored);
    }

};

HostileH2Server::HostileH2Server(TlsIdentity identity, std::string address, std::uint16_t port, H2Fault fault)
    : impl_(std::make_shared<Impl>()) {
    impl_->identity = std::move(identity);
    impl_->address = std::move(address);
    impl_->port = port;
    impl_->fault = fault;
}

HostileH2Server::~HostileH2Server() { stop(); }

void HostileH2Server::start() {
    if (impl_->serving.running()) return;
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain(asio::buffer(impl_->identity.certificate_chain_pem));
    tls->use_private_key(asio::buffer(impl_->identity.private_key_pem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls->native_handle(), select_h2, nullptr);
    impl_->tls = std::move(tls);
    impl_->port = impl_->serving.start(impl_->address, impl_->port,
                                       [impl = impl_](tcp::socket socket) { return impl->serve(std::move(socket)); });
}

void HostileH2Server::stop() {
    if (!impl_->serving.running()) return;
    impl_->serving.stop();
    impl_->tls.reset();
}

std::uint16_t HostileH2Server::port() const { return impl_->port; }

std::vector<std::string> HostileH2Server::paths() const {
    std::lock_guard lock(impl_->mu);
    return impl_->answered;
}

bool HostileH2Server::wait_for_calls(const std::string& path, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& p : impl_->answered) n += p == path ? 1 : 0;
        return n >= count;
    });
}

std::size_t HostileH2Server::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepted;
}

}  // namespace velder::fakecp
