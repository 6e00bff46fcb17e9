#include "proxy/protocol_stream.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        // Non-blocking from the start: synchronous reads then return
        // would_block instead of waiting, and the two directions never race
        // to switch the mode on their first asynchronous operation.
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await socket_.async_read_some(buffer, kNoThrow);
        co_return IoResult{ec, n};
    }

    IoResult try_read_some(asio::mutable_buffer buffer) override {
        IoResult r;
        if (buffer.size() == 0) return r;
        r.bytes = socket_.read_some(buffer, r.ec);
        return r;
    }

    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        auto [ec, n] = co_await asio::async_write(socket_, buffer, kNoThrow);
        co_return IoResult{ec, n};
    }

    asio::awaitable<boost::system::error_code> shutdown_write() override {
        boost::system::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return ec;
    }

    void close() noexcept override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace

BoxedStream box_tcp_stream(asio::ip::tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

}  // namespace velder::proxy
