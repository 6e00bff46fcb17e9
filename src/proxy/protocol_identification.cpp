#include "proxy/protocol_identification.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "proxy/protocol_classify.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;

class ReplayReader final : public ByteReader {
public:
    ReplayReader(std::vector<std::uint8_t> replay, std::shared_ptr<ByteStream> stream)
        : replay_(std::move(replay)), stream_(std::move(stream)) {}

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        if (pending() > 0 && buffer.size() > 0) co_return take_replay(buffer);
        co_return co_await stream_->read_some(buffer);
    }

    IoResult try_read_some(asio::mutable_buffer buffer) override {
        if (pending() > 0 && buffer.size() > 0) return take_replay(buffer);
        return stream_->try_read_some(buffer);
    }

private:
    std::size_t pending() const noexcept { return replay_.size() - position_; }

    IoResult take_replay(asio::mutable_buffer buffer) noexcept {
        const std::size_t n = std::min(pending(), buffer.size());
        std::memcpy(buffer.data(), replay_.data() + position_, n);
        position_ += n;
        return IoResult{{}, n};
    }

    std::vector<std::uint8_t> replay_;
    std::size_t position_ = 0;
    std::shared_ptr<ByteStream> stream_;
};

class SharedWriter final : public ByteWriter {
public:
    explicit SharedWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        co_return co_await stream_->write_all(buffer);
    }

    asio::awaitable<boost::system::error_code> shutdown_write() override {
        co_return co_await stream_->shutdown_write();
    }

private:
    std::shared_ptr<ByteStream> stream_;
};

}  // namespace

std::optional<IdentifiedProtocol> ClientFirstIdentification::try_identify(std::span<const std::uint8_t> peeked) {
    return classify_client_bytes(peeked);
}

std::optional<IdentifiedProtocol> ServerFirstIdentification::try_identify(std::span<const std::uint8_t> peeked) {
    return identify_mysql_greeting(peeked);
}

IdentificationStrategy::IdentificationStrategy(BoxedStream stream,
                                               std::shared_ptr<ProtocolIdentificationStrategy> classifier)
    : stream_(std::move(stream)), classifier_(std::move(classifier)) {}

std::optional<IdentifiedProtocol> IdentificationStrategy::try_identify() {
    buffer_.assign(kIdentificationPeekBytes, 0);
    const IoResult r = stream_->try_read_some(asio::buffer(buffer_));
    // Would-block and read errors give nothing; the stream's own reads will
    // meet the error again if it lasts.
    buffer_.resize(r.ec ? 0 : r.bytes);
    if (r.ec) return std::nullopt;
    return classifier_->try_identify(buffer_);
}

IdentificationStrategy client_first_strategy(BoxedStream stream) {
    return IdentificationStrategy(std::move(stream), std::make_shared<ClientFirstIdentification>());
}

IdentificationStrategy server_first_strategy(BoxedStream stream) {
    return IdentificationStrategy(std::move(stream), std::make_shared<ServerFirstIdentification>());
}

SplitStream split_with_replay(IdentificationStrategy strategy) {
    std::shared_ptr<ByteStream> shared = std::move(strategy.stream_);
    SplitStream halves;
    halves.reader = std::make_unique<ReplayReader>(std::move(strategy.buffer_), shared);
    halves.writer = std::make_unique<SharedWriter>(std::move(shared));
    return halves;
}

}  // namespace velder::proxy
