#pragma once
// HTTP/2 frames written by hand, for peers that a test speaks for, and
// the settings of a budgeted session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "http/h2_session.hpp"

namespace velder::http::test {

inline std::string frame_bytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                               const std::string& payload) {
    std::string out;
    for (int shift : {16, 8, 0}) out += static_cast<char>(payload.size() >> shift);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
    return out + payload;
}

// A field as an HPACK literal without indexing (short names and values).
inline std::string hpack_literal(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

inline std::uint32_t be32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Session settings whose connection window follows the readers against
// `budget`, with this stream window.
inline H2Settings budgeted(std::size_t stream_window, std::shared_ptr<H2BufferBudget> budget) {
    H2Settings settings;
    settings.stream_window_bytes = static_cast<std::int32_t>(stream_window);
    settings.connection_window_follows_reader = true;
    settings.buffer_budget = std::move(budget);
    return settings;
}

}  // namespace velder::http::test
