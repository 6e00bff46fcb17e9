#include "proxy/protocols/http/stream_bridge.hpp"

#include <utility>

namespace velder::proxy {
namespace {

namespace asio = boost::asio;

template <class To, class FromBoxed, class ToResult>
class Bridge final : public To {
public:
    explicit Bridge(FromBoxed inner) : inner_(std::move(inner)) {}

    asio::awaitable<ToResult> read_some(asio::mutable_buffer buffer) override {
        auto r = co_await inner_->read_some(buffer);
        co_return ToResult{r.ec, r.bytes};
    }
    ToResult try_read_some(asio::mutable_buffer buffer) override {
        auto r = inner_->try_read_some(buffer);
        return ToResult{r.ec, r.bytes};
    }
    asio::awaitable<ToResult> write_all(asio::const_buffer buffer) override {
        auto r = co_await inner_->write_all(buffer);
        co_return ToResult{r.ec, r.bytes};
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { return inner_->shutdown_write(); }
    void close() noexcept override { inner_->close(); }

    FromBoxed take() { return std::move(inner_); }

private:
    FromBoxed inner_;
};

using NetOverProxy = Bridge<net::ByteStream, BoxedStream, net::IoResult>;
using ProxyOverNet = Bridge<ByteStream, net::BoxedStream, IoResult>;

}  // namespace

net::BoxedStream to_net_stream(BoxedStream stream) {
    // Unwraps a stream that was bridged the other way first.
    if (auto* back = dynamic_cast<ProxyOverNet*>(stream.get())) return back->take();
    return std::make_unique<NetOverProxy>(std::move(stream));
}

BoxedStream to_proxy_stream(net::BoxedStream stream) {
    if (auto* back = dynamic_cast<NetOverProxy*>(stream.get())) return back->take();
    return std::make_unique<ProxyOverNet>(std::move(stream));
}

}  // namespace velder::proxy
