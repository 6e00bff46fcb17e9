#include "net/byte_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <utility>

#include "net/drain_aware_read.hpp"
#include "net/peer_end_watch.hpp"

namespace velder::net {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

class TcpStream final : public ByteStream, public HookedReader {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        // Non-blocking from the start: synchronous reads then return
        // would_block instead of waiting, and the two directions never race
        // to switch the mode on their first asynchronous operation.
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        // Every write is a complete unit (a head, a piece of a body, a TLS
        // flight): Nagle's algorithm would hold a small one back until the
        // peer's delayed acknowledgement, about 40 ms per response.
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        // Reads that leave the socket empty say so: the next read waits for
        // the reactor instead of trying first (drain_aware_read.hpp).
        if (socket_.is_open()) rest_notes_ = detail::enable_read_rest_notes(socket_.native_handle());
    }

    // The usual read goes straight to the reactor, with the socket's own
    // operation awaited and no coroutine frame of this layer.
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        if (read_ended_ || held_error_ || !rest_notes_ || unverified_.load(std::memory_order_relaxed))
            return read_some_checked(buffer);
        return socket_.async_read_some(detail::DrainAwareBuffer{buffer, &unverified_},
                                       asio::deferred([this](boost::system::error_code ec, std::size_t n) {
                                           return asio::deferred.values(ended(std::tuple{ec, n}));
                                       }))(asio::use_awaitable);
    }

    // The same, with the hooks run in the socket's operation: still one
    // coroutine frame for the read (the one its awaiting costs), none of the
    // hooks' own.
    asio::awaitable<IoResult> read_some_hooked(asio::mutable_buffer buffer, ReadHooks& hooks) override {
        if (read_ended_ || held_error_ || !rest_notes_ || unverified_.load(std::memory_order_relaxed))
            return read_some_checked_hooked(buffer, hooks);
        return asio::async_initiate<const asio::use_awaitable_t<>, void(IoResult)>(
            [this, buffer, &hooks](auto handler) {
                if (auto instead = hooks.start(asio::get_associated_executor(handler))) {
                    asio::post(asio::append(std::move(handler), *instead));
                    return;
                }
                socket_.async_read_some(detail::DrainAwareBuffer{buffer, &unverified_},
                                        asio::deferred([this, &hooks](boost::system::error_code ec, std::size_t n) {
                                            return asio::deferred.values(hooks.finish(ended(std::tuple{ec, n})));
                                        }))(std::move(handler));
            },
            asio::use_awaitable);
    }

    // Two plain operations raced, not two coroutines: this is what an idle
    // connection holds while it waits.
    asio::awaitable<bool> wait_readable(std::chrono::steady_clock::time_point deadline) override {
        if (read_ended_ || pending_unseen()) co_return true;
        asio::steady_timer timer(socket_.get_executor(), deadline);
        auto [order, wait_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)wait_ec;
        (void)timer_ec;
        co_return order[0] == 0;
    }

    bool watch_readable(std::chrono::steady_clock::time_point until, std::function<void()> on_event) override {
        unwatch_readable();
        watch_ = std::make_shared<Watch>(socket_.get_executor(), std::move(on_event));
        // The handlers hold the watch, not the stream: they may run after
        // the stream is gone (with an error then, and nothing to call).
        if (read_ended_ || pending_unseen()) {
            // The reactor reports the end only once, and it was read already
            // (or what is pending came before the last read, under an edge
            // that is gone).
            asio::post(socket_.get_executor(), [w = watch_] { w->fire(); });
        } else {
            socket_.async_wait(asio::ip::tcp::socket::wait_read, [w = watch_](const boost::system::error_code& ec) {
                if (!ec) w->fire();
            });
        }
        watch_->timer.expires_at(until);
        watch_->timer.async_wait([w = watch_](const boost::system::error_code& ec) {
            if (!ec) w->fire();
        });
        return true;
    }

    void unwatch_readable() noexcept override {
        if (!watch_) return;
        watch_->stop();
        watch_.reset();
        // Nothing else waits on an unused socket: only the watch is cancelled.
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }

    ~TcpStream() override {
        unwatch_readable();
        unwatch_peer_end();
    }

    // The peer's end, reported by the context's set of watched sockets (see
    // peer_end_watch.hpp); nothing a concurrent reader does is disturbed.
    bool watch_peer_end(std::function<void()> on_change) override {
        unwatch_peer_end();
        if (!socket_.is_open()) return false;
        watches_ = detail::PeerEndWatches::of(socket_.get_executor());
        if (watches_ == nullptr) return false;
        watch_id_ = watches_->add(socket_.native_handle(), socket_.get_executor(), std::move(on_change));
        return watch_id_ != 0;
    }

    void unwatch_peer_end() noexcept override {
        if (watch_id_ == 0) return;
        watches_->remove(watch_id_);
        watch_id_ = 0;
    }

    // A look at the socket's state that leaves its bytes and its reactor
    // registration alone.
    std::optional<PeerEnd> peer_end_now() override {
        if (read_ended_) return PeerEnd{};
        // An error a look at the socket took already is the peer's reset.
        if (held_error_ || !socket_.is_open()) return PeerEnd{true, 0, false};
        pollfd p{socket_.native_handle(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) != 1) return std::nullopt;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return PeerEnd{true, 0, false};
        if ((p.revents & POLLRDHUP) == 0) return std::nullopt;
        int unread = 0;
        if (::ioctl(socket_.native_handle(), FIONREAD, &unread) != 0 || unread < 0) unread = 0;
        return PeerEnd{false, static_cast<std::uint64_t>(unread), unread > 0};
    }

    IoResult try_read_some(asio::mutable_buffer buffer) override {
        IoResult r;
        if (buffer.size() == 0) return r;
        if (read_ended_) return IoResult{asio::error::eof, 0};
        if (held_error_) return IoResult{std::exchange(held_error_, {}), 0};
        r.bytes = socket_.read_some(buffer, r.ec);
        if (r.ec == asio::error::eof) read_ended_ = true;
        // A read without the reactor meets a pending reset, so whatever it
        // gave, none is left unseen.
        verified();
        return r;
    }

    // Most writes fit in the socket's send buffer: they go out at once,
    // without a reactor operation. Only what the socket does not take now
    // waits for the socket. A write still completes through the executor, as
    // an asynchronous one does: code that runs a write beside other work
    // (a request written while its response is read) may count on the
    // writer yielding once before it finishes.
    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        std::size_t sent = 0;
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            sent = socket_.write_some(buffer, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
                sent = 0;
                ec.clear();
            }
            if (sent > 0) verified();
            if (ec || sent == buffer.size()) {
                co_await asio::post(asio::use_awaitable);
                co_return IoResult{ec, sent};
            }
        }
        auto [ec, n] = co_await asio::async_write(socket_, buffer + sent, kNoThrow);
        if (n > 0) verified();
        co_return IoResult{ec, sent + n};
    }

    IoResult try_write_some(asio::const_buffer buffer) override {
        IoResult r;
        if (buffer.size() == 0) return r;
        r.bytes = socket_.write_some(buffer, r.ec);
        if (r.ec == asio::error::try_again || r.ec == asio::error::interrupted) r.ec = asio::error::would_block;
        if (r.ec == asio::error::would_block) r.bytes = 0;
        if (r.bytes > 0) verified();
        return r;
    }

    asio::awaitable<boost::system::error_code> shutdown_write() override {
        boost::system::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return ec;
    }

    void close() noexcept override {
        unwatch_peer_end();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // A zero linger time turns the close into a reset.
    void abort() noexcept override {
        boost::system::error_code ignored;
        unwatch_peer_end();
        if (socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
    }

private:
    // The end, once read, is given again without asking the socket: Asio's
    // edge-triggered reactor reports it only once, so a second read after
    // the end would wait for ever.
    asio::awaitable<IoResult> read_some_checked(asio::mutable_buffer buffer) {
        if (read_ended_) co_return IoResult{asio::error::eof, 0};
        if (held_error_) co_return IoResult{std::exchange(held_error_, {}), 0};
        if (!rest_notes_) co_return ended(co_await socket_.async_read_some(buffer, kNoThrow));
        if (unverified_.load(std::memory_order_relaxed) && buffer.size() > 0) {
            // The last read emptied the socket by a count that leaves out a
            // pending reset, and nothing since showed there was none: one
            // read without the reactor before waiting for its edge
            // (drain_aware_read.hpp).
            IoResult r;
            const auto outcome = detail::read_noting_rest(socket_.native_handle(), buffer, MSG_DONTWAIT, r.ec, r.bytes);
            unverified_.store(outcome == detail::ReadOutcome::emptied, std::memory_order_relaxed);
            if (outcome != detail::ReadOutcome::would_block) co_return ended(std::tuple{r.ec, r.bytes});
        }
        co_return ended(co_await socket_.async_read_some(detail::DrainAwareBuffer{buffer, &unverified_}, kNoThrow));
    }

    // The reads the fast path leaves to read_some_checked, hooked.
    asio::awaitable<IoResult> read_some_checked_hooked(asio::mutable_buffer buffer, ReadHooks& hooks) {
        struct Finish {
            ReadHooks& hooks;
            bool done = false;
            // A read cancelled while it waits ends here too.
            ~Finish() {
                if (!done) (void)hooks.finish(IoResult{asio::error::operation_aborted, 0});
            }
        };
        if (auto instead = hooks.start(co_await asio::this_coro::executor)) co_return *instead;
        Finish finish{hooks};
        IoResult r = co_await read_some_checked(buffer);
        finish.done = true;
        co_return hooks.finish(r);
    }

    IoResult ended(std::tuple<boost::system::error_code, std::size_t> result) noexcept {
        auto [ec, n] = result;
        if (ec == asio::error::eof) read_ended_ = true;
        return IoResult{ec, n};
    }

    // The kernel fails every write once the peer has reset the connection:
    // one it took shows that no reset was pending unseen.
    void verified() noexcept { unverified_.store(false, std::memory_order_relaxed); }

    // Something to read (bytes, the end, a reset) came before the last read
    // emptied the socket, under an edge the reactor has taken already: a
    // wait for the next edge would not see it. Looked at without taking the
    // bytes; an error the look takes from the socket is kept for the next
    // read, so that a reset is not read later as a clean end.
    bool pending_unseen() noexcept {
        if (!unverified_.load(std::memory_order_relaxed)) return false;
        char probe;
        if (::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
        const int error = errno;
        verified();
        if (error == EAGAIN || error == EWOULDBLOCK) return false;
        held_error_ = boost::system::error_code(error, asio::error::get_system_category());
        return true;
    }

    // A watch of an unused socket: the first of its two waits to complete
    // calls back and stops the other.
    struct Watch {
        Watch(const asio::any_io_executor& ex, std::function<void()> f) : timer(ex), on_event(std::move(f)) {}
        void fire() {
            if (!armed.exchange(false)) return;
            timer.cancel();
            auto f = std::move(on_event);
            f();
        }
        void stop() noexcept {
            armed = false;
            timer.cancel();
        }
        std::atomic<bool> armed{true};
        asio::steady_timer timer;
        std::function<void()> on_event;
    };

    asio::ip::tcp::socket socket_;
    detail::PeerEndWatches* watches_ = nullptr;
    std::uint64_t watch_id_ = 0;  // the watch of the peer's end, if any
    bool read_ended_ = false;
    bool rest_notes_ = false;
    // The last read emptied the socket by the kernel's count, which leaves
    // out a pending reset, and nothing since has shown there was none.
    std::atomic<bool> unverified_{false};
    boost::system::error_code held_error_;  // taken from the socket by a look, for the next read
    std::shared_ptr<Watch> watch_;
};

class PrependedStream final : public ByteStream {
public:
    PrependedStream(BoxedStream inner, std::vector<std::uint8_t> bytes)
        : inner_(std::move(inner)), bytes_(std::move(bytes)) {}

    // Not coroutines themselves: once the bytes put back are read, each
    // operation is the inner stream's own, without a frame of this layer.
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        if (pending() > 0 && buffer.size() > 0) return take_when_awaited(buffer);
        return inner_->read_some(buffer);
    }

    IoResult try_read_some(asio::mutable_buffer buffer) override {
        if (pending() > 0 && buffer.size() > 0) return take(buffer);
        return inner_->try_read_some(buffer);
    }

    asio::awaitable<bool> wait_readable(std::chrono::steady_clock::time_point deadline) override {
        if (pending() > 0) co_return true;
        co_return co_await inner_->wait_readable(deadline);
    }

    bool watch_readable(std::chrono::steady_clock::time_point until, std::function<void()> on_event) override {
        return pending() == 0 && inner_->watch_readable(until, std::move(on_event));
    }
    void unwatch_readable() noexcept override { inner_->unwatch_readable(); }
    bool watch_peer_end(std::function<void()> on_change) override { return inner_->watch_peer_end(std::move(on_change)); }
    void unwatch_peer_end() noexcept override { inner_->unwatch_peer_end(); }
    // The bytes put back are still to read, as data.
    std::optional<PeerEnd> peer_end_now() override {
        auto end = inner_->peer_end_now();
        if (end && pending() > 0) {
            end->unread += pending();
            end->unread_is_data = true;
        }
        return end;
    }

    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override { return inner_->write_all(buffer); }
    IoResult try_write_some(asio::const_buffer buffer) override { return inner_->try_write_some(buffer); }

    asio::awaitable<boost::system::error_code> shutdown_write() override { return inner_->shutdown_write(); }

    void close() noexcept override { inner_->close(); }
    void abort() noexcept override { inner_->abort(); }

private:
    // The bytes are taken when the read runs, not when it is made.
    asio::awaitable<IoResult> take_when_awaited(asio::mutable_buffer buffer) { co_return take(buffer); }

    std::size_t pending() const noexcept { return bytes_.size() - position_; }

    IoResult take(asio::mutable_buffer buffer) noexcept {
        const std::size_t n = std::min(pending(), buffer.size());
        std::memcpy(buffer.data(), bytes_.data() + position_, n);
        position_ += n;
        if (position_ == bytes_.size()) {
            // Done with them: give the memory back for a long-lived stream.
            std::vector<std::uint8_t>().swap(bytes_);
            position_ = 0;
        }
        return IoResult{{}, n};
    }

    BoxedStream inner_;
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

class SharedReader final : public ByteReader {
public:
    explicit SharedReader(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override { return stream_->read_some(buffer); }
    IoResult try_read_some(asio::mutable_buffer buffer) override { return stream_->try_read_some(buffer); }
    asio::awaitable<bool> wait_readable(std::chrono::steady_clock::time_point deadline) override {
        return stream_->wait_readable(deadline);
    }

private:
    std::shared_ptr<ByteStream> stream_;
};

class SharedWriter final : public ByteWriter {
public:
    explicit SharedWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override { return stream_->write_all(buffer); }
    IoResult try_write_some(asio::const_buffer buffer) override { return stream_->try_write_some(buffer); }
    asio::awaitable<boost::system::error_code> shutdown_write() override { return stream_->shutdown_write(); }

private:
    std::shared_ptr<ByteStream> stream_;
};

}  // namespace

asio::awaitable<bool> ByteReader::wait_readable(std::chrono::steady_clock::time_point) { co_return true; }

bool ByteReader::watch_readable(std::chrono::steady_clock::time_point, std::function<void()>) { return false; }

IoResult ByteWriter::try_write_some(asio::const_buffer) { return IoResult{asio::error::would_block, 0}; }

bool open_peer_end_watches(const asio::any_io_executor& ex) {
    auto* watches = detail::PeerEndWatches::of(ex);
    return watches != nullptr && watches->open();
}

BoxedStream box_tcp_stream(asio::ip::tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

BoxedStream prepend(BoxedStream stream, std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return stream;
    return std::make_unique<PrependedStream>(std::move(stream), std::move(bytes));
}

SplitStream split(BoxedStream stream) {
    std::shared_ptr<ByteStream> shared = std::move(stream);
    SplitStream halves;
    halves.reader = std::make_unique<SharedReader>(shared);
    halves.writer = std::make_unique<SharedWriter>(std::move(shared));
    return halves;
}

}  // namespace velder::net
