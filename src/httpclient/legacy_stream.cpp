#include "httpclient/legacy_stream.hpp"

#include <boost/asio/error.hpp>

namespace velder::httpclient::detail {

namespace {

namespace asio = boost::asio;

class NetStream final : public net::ByteStream {
public:
    explicit NetStream(std::unique_ptr<detail::ByteStream> inner) : inner_(std::move(inner)) {}

    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        auto r = co_await inner_->read_some(buffer);
        co_return net::IoResult{r.ec, r.bytes};
    }
    net::IoResult try_read_some(asio::mutable_buffer) override {
        return net::IoResult{asio::error::would_block, 0};
    }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        auto r = co_await inner_->write_all(buffer);
        co_return net::IoResult{r.ec, r.bytes};
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override {
        co_return boost::system::error_code(asio::error::operation_not_supported);
    }
    void close() noexcept override { inner_->close(); }

private:
    std::unique_ptr<detail::ByteStream> inner_;
};

}  // namespace

net::BoxedStream as_net_stream(std::unique_ptr<ByteStream> stream) {
    return std::make_unique<NetStream>(std::move(stream));
}

}  // namespace velder::httpclient::detail
