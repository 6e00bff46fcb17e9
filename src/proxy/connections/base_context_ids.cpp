#include "proxy/connections/base_context_ids.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

#include "controlplane/access_event.hpp"

namespace velder::proxy {

namespace {

// Random bytes drawn from the system generator in blocks: a draw has a
// fixed cost of several thousand instructions (the generator locks and
// checks its state on every call), more than the bytes themselves. The
// bytes are the generator's own; each UUID takes 16 fresh ones and a
// thread's block is never shared.
constexpr std::size_t kUuidsPerDraw = 256;

struct RandomBlock {
    std::array<std::uint8_t, 16 * kUuidsPerDraw> bytes;
    std::size_t used = sizeof bytes;
};

[[gnu::noinline]] const std::uint8_t* random_uuid_bytes() {
    thread_local RandomBlock block;
    if (block.used == block.bytes.size()) {
        if (RAND_bytes(block.bytes.data(), static_cast<int>(block.bytes.size())) != 1) {
            // The system random source failing is not something a connection can
            // recover from; ids must stay unpredictable and unique.
            throw std::runtime_error("random source unavailable for UUID generation");
        }
        block.used = 0;
    }
    const std::uint8_t* b = block.bytes.data() + block.used;
    block.used += 16;
    return b;
}

// "00" to "ff".
constexpr std::array<char, 512> kHexPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<char, 512> t{};
    for (std::size_t v = 0; v < 256; ++v) {
        t[2 * v] = kHex[v >> 4];
        t[2 * v + 1] = kHex[v & 0x0F];
    }
    return t;
}();

// Where each of the 16 bytes' two digits go in the text.
constexpr std::array<std::uint8_t, 16> kHexAt{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

void write_random_uuid_v4(std::span<char, kUuidTextSize> out) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), random_uuid_bytes(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    for (std::size_t i = 0; i < b.size(); ++i) std::memcpy(&out[kHexAt[i]], &kHexPairs[2 * std::size_t{b[i]}], 2);
    out[8] = '-';
    out[13] = '-';
    out[18] = '-';
    out[23] = '-';
}

std::string random_uuid_v4() {
    // Written into a buffer first: one allocation, no growth checks.
    char text[kUuidTextSize];
    write_random_uuid_v4(text);
    return std::string(text, sizeof text);
}

std::string new_event_id() { return random_uuid_v4(); }

std::string event_timestamp() { return controlplane::format_event_timestamp(std::chrono::system_clock::now()); }

}  // namespace velder::proxy
