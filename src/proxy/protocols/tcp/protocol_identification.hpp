#pragma once
// Naming the protocol of a passed-through connection from its first bytes,
// without ever waiting and without changing what is relayed.
//
//   PeekedStream client = peek_client_first(std::move(stream));
//   std::optional<IdentifiedProtocol> p = client.try_identify();  // at most 8 bytes, no wait
//   SplitStream halves = split_with_replay(std::move(client));    // those bytes come first
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proxy/protocols/protocol_kinds.hpp"
#include "net/byte_stream.hpp"

namespace velder::proxy {

// Names the protocol that bytes peeked from one side of a connection show.
// Never waits, never fails: an unknown prefix is none.
class ProtocolIdentificationStrategy {
public:
    virtual ~ProtocolIdentificationStrategy() = default;
    virtual std::optional<IdentifiedProtocol> try_identify(std::span<const std::uint8_t> peeked) = 0;
};

// What the workload sends first (classify_client_bytes).
class ClientFirstIdentification final : public ProtocolIdentificationStrategy {
public:
    std::optional<IdentifiedProtocol> try_identify(std::span<const std::uint8_t> peeked) override;
};

// What the server sends first (identify_mysql_greeting).
class ServerFirstIdentification final : public ProtocolIdentificationStrategy {
public:
    std::optional<IdentifiedProtocol> try_identify(std::span<const std::uint8_t> peeked) override;
};

inline constexpr std::size_t kIdentificationPeekBytes = 8;

// The two halves of a stream; the reader gives first the bytes
// identification took, then the stream's.
using SplitStream = net::SplitStream;

// One side of a connection and the bytes peeked from it, with the
// ProtocolIdentificationStrategy that classifies them (the strategy
// classifies; this holds the stream).
class PeekedStream {
public:
    PeekedStream(net::BoxedStream stream, std::shared_ptr<ProtocolIdentificationStrategy> classifier);

    // Makes exactly one read attempt of at most 8 bytes that never waits and
    // classifies what it got. Nothing readable yet, or a read error, gives
    // none and leaves the buffer empty; bytes read stay in the buffer until
    // split_with_replay hands them on. A second call would drop the first
    // call's bytes: call it once.
    std::optional<IdentifiedProtocol> try_identify();

    std::span<const std::uint8_t> buffer() const noexcept { return buffer_; }

private:
    friend SplitStream split_with_replay(PeekedStream peeked);

    std::vector<std::uint8_t> buffer_;
    net::BoxedStream stream_;
    std::shared_ptr<ProtocolIdentificationStrategy> classifier_;
};

PeekedStream peek_client_first(net::BoxedStream stream);
PeekedStream peek_server_first(net::BoxedStream stream);

SplitStream split_with_replay(PeekedStream peeked);

}  // namespace velder::proxy
