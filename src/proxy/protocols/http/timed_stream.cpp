#include "proxy/protocols/http/timed_stream.hpp"

#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/protocols/http/workload_presence.hpp"
#include "runtime/deadline.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using Slot = runtime::Deadline::Slot;

class TimedStream final : public net::ByteStream,
                          public ReadHold,
                          public WriteTally,
                          public WaitWatching,
                          private net::ReadHooks {
public:
    TimedStream(net::BoxedStream inner, std::chrono::steady_clock::duration read_limit,
                std::chrono::steady_clock::duration write_limit)
        : inner_(std::move(inner)),
          hooked_(dynamic_cast<net::HookedReader*>(inner_.get())),
          read_limit_(read_limit),
          write_limit_(write_limit) {}

    // A stream that takes hooks (a socket) runs the limit in its own read:
    // no coroutine frame of this layer.
    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        if (hooked_ != nullptr) return hooked_->read_some_hooked(buffer, *this);
        return timed(Slot::read, read_limit_, inner_->read_some(buffer));
    }
    void hold_reads(bool held) noexcept override {
        held_ = held;
        // A read waiting now gets its whole limit from here.
        if (!held && read_executor_) deadline_.arm(Slot::read, *read_executor_, read_limit_);
    }
    net::IoResult try_read_some(asio::mutable_buffer buffer) override {
        if (deadline_.expired()) return timed_out();
        return inner_->try_read_some(buffer);
    }
    bool watch_readable(std::chrono::steady_clock::time_point until, std::function<void()> on_event) override {
        return !deadline_.expired() && inner_->watch_readable(until, std::move(on_event));
    }
    void unwatch_readable() noexcept override { inner_->unwatch_readable(); }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        return timed(Slot::write, write_limit_, inner_->write_all(buffer));
    }
    net::IoResult try_write_some(asio::const_buffer buffer) override {
        if (deadline_.expired()) return timed_out();
        const net::IoResult r = inner_->try_write_some(buffer);
        written_ += r.bytes;
        return r;
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { return inner_->shutdown_write(); }
    void close() noexcept override { inner_->close(); }
    void abort() noexcept override { inner_->abort(); }
    std::uint64_t bytes_written() const noexcept override { return written_; }
    void serve_workload(WorkloadPresence* presence) override { wait_.serve(presence); }

private:
    // What timed() does around a read, for a stream that runs it in its own
    // operation.
    std::optional<net::IoResult> start(const asio::any_io_executor& ex) override {
        read_executor_ = ex;
        if (deadline_.arm(Slot::read, ex, held_ ? kNoLimit : read_limit_)) {
            wait_.begin();
            return std::nullopt;
        }
        read_executor_.reset();
        return timed_out();
    }
    net::IoResult finish(net::IoResult r) noexcept override {
        wait_.end();
        read_executor_.reset();
        if (deadline_.disarm(Slot::read) && r.ec) r = timed_out();
        return r;
    }

    asio::awaitable<net::IoResult> timed(Slot slot, std::chrono::steady_clock::duration limit,
                                         asio::awaitable<net::IoResult> op) {
        const bool read = slot == Slot::read;
        // Forgotten however the read ends (a cancelled one included).
        struct ReadUnderWay {
            ReadUnderWay(std::optional<asio::any_io_executor>* at, ServerWait* wait) : at_(at), wait_(wait) {}
            ~ReadUnderWay() {
                if (at_ != nullptr) at_->reset();
                if (wait_ != nullptr) wait_->end();
            }
            ReadUnderWay(const ReadUnderWay&) = delete;
            ReadUnderWay& operator=(const ReadUnderWay&) = delete;
            std::optional<asio::any_io_executor>* at_;
            ServerWait* wait_;
        };
        const ReadUnderWay under_way(read ? &read_executor_ : nullptr, read ? &wait_ : nullptr);
        {
            // Not kept in the frame while the operation waits.
            const auto ex = co_await asio::this_coro::executor;
            if (read) read_executor_ = ex;
            // Deadline::within inlined: one coroutine frame less per operation.
            if (!deadline_.arm(slot, ex, read && held_ ? kNoLimit : limit)) co_return timed_out();
            if (read) wait_.begin();
        }
        net::IoResult r = co_await std::move(op);
        if (deadline_.disarm(slot) && r.ec) r = timed_out();
        if (!read) written_ += r.bytes;
        co_return r;
    }

    static net::IoResult timed_out() { return net::IoResult{asio::error::timed_out, 0}; }

    static constexpr std::chrono::steady_clock::duration kNoLimit = std::chrono::steady_clock::duration::max();

    net::BoxedStream inner_;
    net::HookedReader* const hooked_;  // inner_ itself, when it takes read hooks
    const std::chrono::steady_clock::duration read_limit_;
    const std::chrono::steady_clock::duration write_limit_;
    bool held_ = false;
    std::uint64_t written_ = 0;
    std::optional<asio::any_io_executor> read_executor_;  // of the read under way
    // Declared after inner_: its watchdog, which closes inner_, stops first.
    runtime::Deadline deadline_{[this]() noexcept { inner_->close(); }};
    // A workload that leaves while a read waits ends the connection as its
    // own ended: closed behind a request that went out whole (the server
    // reads it, then the end), reset where the workload reset or the
    // request is still being sent (held reads): a close would pass a cut
    // request off as whole, and reach a server that has stopped reading
    // only behind the request bytes still queued for it. After inner_ too.
    ServerWait wait_{[this](bool reset) noexcept {
        if (reset || held_) {
            inner_->abort();
        } else {
            inner_->close();
        }
    }};
};

}  // namespace

net::BoxedStream timed_stream(net::BoxedStream inner, std::chrono::steady_clock::duration read_limit,
                              std::chrono::steady_clock::duration write_limit) {
    return std::make_unique<TimedStream>(std::move(inner), read_limit, write_limit);
}

}  // namespace velder::proxy
