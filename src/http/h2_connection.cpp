#include "http/h2_connection.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace velder::http {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
// What one read takes: 14 KiB, the allocator's largest small size, held
// apart from the read loop's frame (which a buffer inside would make a
// large allocation, with a page of its own beside it, for every connection).
constexpr std::size_t kReadChunk = 14 * 1024;
}  // namespace

std::shared_ptr<H2Connection> H2Connection::make(net::BoxedStream stream, H2Role role, H2Settings settings) {
    return std::make_shared<H2Connection>(std::move(stream), role, settings);
}

H2Connection::H2Connection(net::BoxedStream stream, H2Role role, H2Settings settings)
    : stream_(std::move(stream)), session_(role, settings) {
    session_.on_request = [this](std::shared_ptr<H2Stream> s) {
        if (on_request_) on_request_(std::move(s));
    };
}

H2Connection::~H2Connection() = default;

void H2Connection::on_request(std::function<void(std::shared_ptr<H2Stream>)> handler) {
    on_request_ = std::move(handler);
}

std::shared_ptr<H2StreamSignals> H2Connection::watch(const std::shared_ptr<H2Stream>& stream) {
    if (auto it = signals_.find(stream->id); it != signals_.end()) {
        if (auto existing = it->second.lock()) return existing;
    }
    if (signals_.size() > 64) std::erase_if(signals_, [](const auto& entry) { return entry.second.expired(); });
    auto signals = std::make_shared<H2StreamSignals>();
    signals_[stream->id] = signals;
    stream->on_change = [signals] {
        signals->readable.notify_one();
        signals->writable.notify_one();
    };
    return signals;
}

void H2Connection::flush() {
    // The writer takes all the session has each time round: it needs waking
    // only while it waits for work, and once.
    if (!writer_idle_) return;
    writer_idle_ = false;
    wake_writer_.notify_one();
}

void H2Connection::shutdown() {
    session_.terminate(kH2NoError);
    flush();
}

void H2Connection::finish() {
    session_.finish();
    flush();
}

void H2Connection::close() noexcept {
    if (stream_) stream_->close();
}

void H2Connection::end(const std::string& fault) {
    if (ended_) return;
    ended_ = true;
    session_.fail_all(fault);
    progress_.notify_one();
    wake_writer_.notify_one();
}

asio::awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> self) {
    (void)self;  // keeps the connection alive while the loop runs
    std::string out;
    for (;;) {
        out.clear();
        if (auto r = session_.take_output(out, kWriteBatchBytes); !r) {
            end("HTTP/2 protocol error: " + r.error());
            stream_->close();
            break;
        }
        if (out.empty()) {
            // Once the connection ended, what was left (a GOAWAY) is out.
            if (ended_) break;
            if (!session_.wants_read() && !session_.wants_write()) {
                co_await stream_->shutdown_write();
                end("the HTTP/2 session has ended");
                break;
            }
            writer_idle_ = true;
            co_await wake_writer_.notified();
            writer_idle_ = false;
            continue;
        }
        writing_ = true;
        auto io = co_await stream_->write_all(asio::buffer(out));
        writing_ = false;
        if (io.ec) {
            if (ended_) break;
            // A write that failed otherwise (its time limit: a peer that
            // reads nothing) says nothing of the reads' end: the connection
            // ends now.
            if (io.ec != asio::error::connection_reset && io.ec != asio::error::broken_pipe) {
                end("the connection failed: " + io.ec.message());
                stream_->close();
                break;
            }
            // The peer's socket is gone (reset, broken pipe). Nothing more
            // goes out, but what the peer sent before it went is still to be
            // read: a client that sends its last DATA and GOAWAY
            // and closes with our frames unread resets the connection, and
            // this write may fail before the read loop has taken those last
            // frames. The read loop ends the connection once its reads end
            // (the socket gives what arrived, then its end or the reset), and
            // streams not over by then fail with this.
            write_fault_ = "the connection failed: " + io.ec.message();
            break;
        }
    }
    writer_done_ = true;
    progress_.notify_one();
}

asio::awaitable<tl::expected<void, std::string>> H2Connection::run() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    // Room in the request body budget comes from other connections, on
    // their threads: the session takes it on this one's strand. A session
    // whose connection ended takes none and passes the wake on (as does
    // one that is gone, as it goes).
    session_.on_budget_room = [weak = weak_from_this(), ex] {
        asio::post(ex, [weak] {
            if (auto conn = weak.lock()) {
                conn->session_.budget_room();
                if (!conn->ended_) conn->flush();
            }
        });
    };
    if (auto started = session_.start(); !started) co_return tl::make_unexpected("HTTP/2 failed: " + started.error());
    asio::co_spawn(ex, write_loop(self), asio::detached);
    std::string fault;
    bool io_failed = false;
    const auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
    while (!ended_) {
        // Always read on, whatever the budget holds: the session holds or
        // drops what DATA brings (see H2Session), and the peer's control
        // frames are never left waiting in the socket.
        auto io = co_await stream_->read_some(asio::buffer(buf.get(), kReadChunk));
        if (ended_) break;
        if (io.ec) {
            io_failed = true;
            if (io.ec != asio::error::eof || session_.open_streams() != 0) {
                fault = io.ec == asio::error::eof ? "the peer closed the connection" : "the connection failed: " + io.ec.message();
            }
            break;
        }
        if (auto r = session_.receive(std::string_view(buf.get(), io.bytes)); !r) {
            fault = "HTTP/2 protocol error: " + r.error();
            // nghttp2 has queued its GOAWAY: let the writer send it, unless
            // it is stuck behind bytes the peer does not read (a peer that
            // floods us with PINGs it never reads the answers of): then
            // nothing more would go out, and waiting would hold the
            // connection open for the peer.
            if (writing_) io_failed = true;
            flush();
            break;
        }
        progress_.notify_one();
        flush();
    }
    end(!fault.empty() ? fault : !write_fault_.empty() ? write_fault_ : std::string("the connection has ended"));
    flush();
    // A broken connection takes no more bytes: stop a write in progress.
    if (io_failed) stream_->close();
    while (!writer_done_) co_await progress_.notified();
    stream_->close();
    if (!fault.empty()) co_return tl::make_unexpected(fault);
    co_return tl::expected<void, std::string>{};
}

asio::awaitable<bool> H2Connection::ready() {
    while (!session_.settings_received() && !ended_) co_await progress_.notified();
    co_return session_.settings_received();
}

}  // namespace velder::http
