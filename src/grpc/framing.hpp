#pragma once
// gRPC message framing: each message is a 1-byte compression flag, a 4-byte
// big-endian length and the message bytes. Compression is never offered, so
// a compressed message is a protocol fault.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "grpc/status.hpp"

namespace velder::grpc {

// The largest response message accepted (4 MiB).
inline constexpr std::size_t kMaxReceiveMessageBytes = 4 * 1024 * 1024;

// The frame of one uncompressed message.
std::string frame_message(std::string_view message);
// The frame of `message` encoded: written in place behind its header, with
// no copy of the encoding (an event batch is tens of kilobytes).
std::string framed_message(const google::protobuf::MessageLite& message);

// Splits received DATA bytes into messages, one chunk at a time. After the
// first failure it takes nothing more.
class MessageDecoder {
public:
    explicit MessageDecoder(std::size_t limit = kMaxReceiveMessageBytes) : limit_(limit) {}

    // Takes a chunk; complete messages go to the queue. Fails with OutOfRange
    // when a frame announces more than the limit (before its bytes are kept)
    // and with Internal for a compressed or otherwise flagged frame.
    std::optional<Status> feed(std::string_view chunk);

    // A complete message, first in first out.
    bool has_message() const noexcept { return !ready_.empty(); }
    std::string pop_message();

    // The stream ended: leftover bytes of an unfinished frame are a fault.
    std::optional<Status> finish() const;

    const std::optional<Status>& failure() const noexcept { return failure_; }

private:
    std::size_t limit_;
    std::string header_;   // up to 5 bytes of the current frame's prefix
    std::string body_;     // the current frame's message bytes so far
    std::size_t expected_ = 0;
    bool in_body_ = false;
    std::deque<std::string> ready_;
    std::optional<Status> failure_;
};

}  // namespace velder::grpc
