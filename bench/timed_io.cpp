// Cost of the time limits on a server connection's reads and writes: one
// write and one read of 64 bytes over loopback TCP per iteration, each under
// its limit, through the deadline-based timed stream and through the former
// form that raced every operation against a sleep (with_timeout), beside the
// same I/O without limits.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <functional>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/byte_stream.hpp"
#include "proxy/protocols/http/timed_stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace {

using namespace velder;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The former wrapper: each operation co_spawned beside a sleep.
class WithTimeoutStream final : public net::ByteStream {
public:
    explicit WithTimeoutStream(net::BoxedStream inner) : inner_(std::move(inner)) {}
    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        auto r = co_await runtime::with_timeout(120s, inner_->read_some(buffer));
        if (!r) co_return net::IoResult{asio::error::timed_out, 0};
        co_return *r;
    }
    net::IoResult try_read_some(asio::mutable_buffer buffer) override { return inner_->try_read_some(buffer); }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        auto r = co_await runtime::with_timeout(120s, inner_->write_all(buffer));
        if (!r) co_return net::IoResult{asio::error::timed_out, 0};
        co_return *r;
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { return inner_->shutdown_write(); }
    void close() noexcept override { inner_->close(); }

private:
    net::BoxedStream inner_;
};

using Wrap = std::function<net::BoxedStream(net::BoxedStream)>;

void run_read_write(benchmark::State& state, const Wrap& wrap) {
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(ex);
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
        auto writer = wrap(net::box_tcp_stream(std::move(client)));
        auto reader = wrap(net::box_tcp_stream(std::move(server)));
        std::array<char, 64> out{};
        std::array<char, 64> in{};
        for (auto _ : state) {
            auto w = co_await writer->write_all(asio::buffer(out));
            std::size_t got = 0;
            while (got < out.size()) {
                auto r = co_await reader->read_some(asio::buffer(in.data() + got, in.size() - got));
                if (r.ec) break;
                got += r.bytes;
            }
            if (w.ec || got != out.size()) {
                state.SkipWithError("I/O failed");
                break;
            }
        }
    };
    runtime::block_on(rt, body());
}

void BM_ReadWrite_Untimed(benchmark::State& state) {
    run_read_write(state, [](net::BoxedStream s) { return s; });
}

void BM_ReadWrite_Deadline(benchmark::State& state) {
    run_read_write(state, [](net::BoxedStream s) { return proxy::timed_stream(std::move(s), 120s, 120s); });
}

void BM_ReadWrite_WithTimeout(benchmark::State& state) {
    run_read_write(state, [](net::BoxedStream s) { return net::BoxedStream(std::make_unique<WithTimeoutStream>(std::move(s))); });
}

}  // namespace

BENCHMARK(BM_ReadWrite_Untimed);
BENCHMARK(BM_ReadWrite_Deadline);
BENCHMARK(BM_ReadWrite_WithTimeout);
