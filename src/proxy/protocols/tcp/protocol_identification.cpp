#include "proxy/protocols/tcp/protocol_identification.hpp"

#include <utility>

#include "proxy/protocols/tcp/protocol_classify.hpp"

namespace velder::proxy {

namespace asio = boost::asio;

std::optional<IdentifiedProtocol> ClientFirstIdentification::try_identify(std::span<const std::uint8_t> peeked) {
    return classify_client_bytes(peeked);
}

std::optional<IdentifiedProtocol> ServerFirstIdentification::try_identify(std::span<const std::uint8_t> peeked) {
    return identify_mysql_greeting(peeked);
}

PeekedStream::PeekedStream(net::BoxedStream stream,
                                               std::shared_ptr<ProtocolIdentificationStrategy> classifier)
    : stream_(std::move(stream)), classifier_(std::move(classifier)) {}

std::optional<IdentifiedProtocol> PeekedStream::try_identify() {
    buffer_.assign(kIdentificationPeekBytes, 0);
    const net::IoResult r = stream_->try_read_some(asio::buffer(buffer_));
    // Would-block and read errors give nothing; the stream's own reads will
    // meet the error again if it lasts.
    buffer_.resize(r.ec ? 0 : r.bytes);
    if (r.ec) return std::nullopt;
    return classifier_->try_identify(buffer_);
}

PeekedStream peek_client_first(net::BoxedStream stream) {
    return PeekedStream(std::move(stream), std::make_shared<ClientFirstIdentification>());
}

PeekedStream peek_server_first(net::BoxedStream stream) {
    return PeekedStream(std::move(stream), std::make_shared<ServerFirstIdentification>());
}

SplitStream split_with_replay(PeekedStream peeked) {
    return net::split(net::prepend(std::move(peeked.stream_), std::move(peeked.buffer_)));
}

}  // namespace velder::proxy
