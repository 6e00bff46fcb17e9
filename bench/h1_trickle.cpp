// Cost of reading a request head that arrives one byte per read, as a slow
// or hostile peer sends it, beside the same head arriving in one read. Each
// read makes room for a whole read chunk in the connection's buffer first:
// what that costs per byte shows here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "http/h1_codec.hpp"
#include "net/byte_stream.hpp"

namespace {

using namespace velder;
namespace asio = boost::asio;

// Gives `bytes` at most `per_read` at a time, at once, then the end.
class MemoryStream final : public net::ByteStream {
public:
    MemoryStream(const std::string& bytes, std::size_t per_read) : bytes_(bytes), per_read_(per_read) {}
    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override { co_return take(buffer); }
    net::IoResult try_read_some(asio::mutable_buffer buffer) override { return take(buffer); }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        co_return net::IoResult{{}, buffer.size()};
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { co_return boost::system::error_code{}; }
    void close() noexcept override {}

private:
    net::IoResult take(asio::mutable_buffer buffer) {
        if (at_ == bytes_.size()) return {asio::error::eof, 0};
        const std::size_t n = std::min({per_read_, buffer.size(), bytes_.size() - at_});
        std::memcpy(buffer.data(), bytes_.data() + at_, n);
        at_ += n;
        return {{}, n};
    }

    const std::string& bytes_;
    std::size_t per_read_;
    std::size_t at_ = 0;
};

const std::string& head() {
    static const std::string h = "GET http://example.test/path HTTP/1.1\r\nHost: example.test\r\nX-Padding: " +
                                 std::string(900, 'a') + "\r\n\r\n";
    return h;
}

void read_head(benchmark::State& state, std::size_t per_read) {
    asio::io_context io;
    for (auto _ : state) {
        bool ok = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                http::H1Server server(std::make_unique<MemoryStream>(head(), per_read), http::H1Limits{});
                auto request = co_await server.read_request();
                ok = request && *request;
            },
            asio::detached);
        io.run();
        io.restart();
        if (!ok) state.SkipWithError("the head was not read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head().size()));
}

void BM_HeadOneBytePerRead(benchmark::State& state) { read_head(state, 1); }
void BM_HeadInOneRead(benchmark::State& state) { read_head(state, 64 * 1024); }

BENCHMARK(BM_HeadOneBytePerRead);
BENCHMARK(BM_HeadInOneRead);

}  // namespace
