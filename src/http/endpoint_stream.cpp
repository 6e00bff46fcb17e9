#include "http/endpoint_stream.hpp"

#include <utility>

#include <boost/asio/error.hpp>

#include "runtime/deadline.hpp"
#include "runtime/time.hpp"

namespace velder::http {
namespace {

namespace asio = boost::asio;
using Slot = runtime::Deadline::Slot;
using Duration = std::chrono::steady_clock::duration;

// Now plus `d`, where a limit too large for the clock means none.
runtime::Clock::time_point after(Duration d) {
    const auto now = runtime::Clock::now();
    if (d >= runtime::Clock::time_point::max() - now) return runtime::Clock::time_point::max();
    return now + d;
}

// A read that starts while no byte has come since the stream opened or the
// last write ended waits for the next request: for its first byte it may
// wait the idle limit, then the request limit runs from that byte on.
class EndpointStream final : public net::ByteStream {
public:
    EndpointStream(net::BoxedStream inner, Duration idle, Duration request)
        : inner_(std::move(inner)), idle_(idle), request_(request) {}

    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        if (deadline_.expired()) co_return timed_out();
        if (between_requests_) {
            if (!co_await inner_->wait_readable(after(idle_))) {
                inner_->close();
                co_return timed_out();
            }
            between_requests_ = false;
            request_until_ = after(request_);
        }
        const auto now = runtime::Clock::now();
        if (now >= request_until_) {
            inner_->close();
            co_return timed_out();
        }
        co_return co_await timed(Slot::read, request_until_ - now, inner_->read_some(buffer));
    }
    net::IoResult try_read_some(asio::mutable_buffer buffer) override {
        if (deadline_.expired()) return timed_out();
        return inner_->try_read_some(buffer);
    }
    asio::awaitable<bool> wait_readable(std::chrono::steady_clock::time_point until) override {
        return inner_->wait_readable(until);
    }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        auto r = co_await timed(Slot::write, request_, inner_->write_all(buffer));
        between_requests_ = true;
        co_return r;
    }
    // A write that completes here ends the response as write_all's end does.
    net::IoResult try_write_some(asio::const_buffer buffer) override {
        if (deadline_.expired()) return timed_out();
        const net::IoResult r = inner_->try_write_some(buffer);
        if (!r.ec && r.bytes == buffer.size()) between_requests_ = true;
        return r;
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { return inner_->shutdown_write(); }
    void close() noexcept override { inner_->close(); }
    void abort() noexcept override { inner_->abort(); }

private:
    asio::awaitable<net::IoResult> timed(Slot slot, Duration limit, asio::awaitable<net::IoResult> op) {
        return deadline_.within(slot, limit, std::move(op), timed_out());
    }

    static net::IoResult timed_out() { return net::IoResult{asio::error::timed_out, 0}; }

    net::BoxedStream inner_;
    const Duration idle_;
    const Duration request_;
    bool between_requests_ = true;
    runtime::Clock::time_point request_until_{};
    // Declared after inner_: its watchdog, which closes inner_, stops first.
    runtime::Deadline deadline_{[this]() noexcept { inner_->close(); }};
};

}  // namespace

net::BoxedStream endpoint_stream(net::BoxedStream inner, const EndpointLimits& limits) {
    return std::make_unique<EndpointStream>(std::move(inner), limits.idle, limits.request);
}

H1Limits endpoint_h1_limits(const EndpointLimits& limits) {
    H1Limits h1;
    h1.max_head_bytes = limits.max_head_bytes;
    h1.max_fields = 100;
    return h1;
}

}  // namespace velder::http
