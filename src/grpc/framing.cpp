#include "grpc/framing.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velder::grpc {

namespace {

// Room for a message of `size` bytes behind its frame's header (not
// compressed, the length in network order), the header written.
std::string frame_for(std::size_t size) {
    // Protocol buffers encode at most 2 GiB: beyond is a caller's fault.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("gRPC message too large");
    const auto n = static_cast<std::uint32_t>(size);
    std::string out(5 + size, '\0');
    out[1] = static_cast<char>((n >> 24) & 0xFF);
    out[2] = static_cast<char>((n >> 16) & 0xFF);
    out[3] = static_cast<char>((n >> 8) & 0xFF);
    out[4] = static_cast<char>(n & 0xFF);
    return out;
}

}  // namespace

std::string frame_message(std::string_view message) {
    std::string out = frame_for(message.size());
    std::copy(message.begin(), message.end(), out.begin() + 5);
    return out;
}

std::string framed_message(const google::protobuf::MessageLite& message) {
    std::string out = frame_for(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + 5));
    return out;
}

std::optional<Status> MessageDecoder::feed(std::string_view chunk) {
    if (failure_) return failure_;
    while (!chunk.empty()) {
        if (!in_body_) {
            const std::size_t take = std::min<std::size_t>(5 - header_.size(), chunk.size());
            header_.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (header_.size() < 5) break;
            const auto flag = static_cast<unsigned char>(header_[0]);
            std::uint64_t length = 0;
            for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(header_[i]);
            header_.clear();
            if (flag == 1) {
                failure_ = Status(StatusCode::Internal,
                                  "received a compressed message, but compression was not negotiated");
                return failure_;
            }
            if (flag != 0) {
                failure_ = Status(StatusCode::Internal,
                                  "received a message with the invalid flag byte " + std::to_string(flag));
                return failure_;
            }
            if (length > limit_) {
                failure_ = Status(StatusCode::OutOfRange, "received a message of " + std::to_string(length) +
                                                              " bytes, more than the limit of " +
                                                              std::to_string(limit_) + " bytes");
                return failure_;
            }
            expected_ = static_cast<std::size_t>(length);
            body_.clear();
            body_.reserve(expected_);
            in_body_ = true;
        }
        const std::size_t take = std::min(expected_ - body_.size(), chunk.size());
        body_.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (body_.size() == expected_) {
            ready_.push_back(std::move(body_));
            body_ = std::string();
            in_body_ = false;
        }
    }
    return std::nullopt;
}

std::string MessageDecoder::pop_message() {
    std::string m = std::move(ready_.front());
    ready_.pop_front();
    return m;
}

std::optional<Status> MessageDecoder::finish() const {
    if (failure_) return failure_;
    if (in_body_ || !header_.empty()) {
        return Status(StatusCode::Internal, "the response ended inside a message frame");
    }
    return std::nullopt;
}

}  // namespace velder::grpc
