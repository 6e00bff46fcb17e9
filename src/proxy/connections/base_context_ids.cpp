#include "proxy/connections/base_context_ids.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

#include "controlplane/access_event.hpp"

namespace velder::proxy {

namespace {

// Random bytes drawn from the system generator in blocks: one draw per
// request was a measurable share of each request's time (the generator
// locks and checks its state on every call). The bytes are the generator's
// own; each UUID takes 16 fresh ones and a thread's block is never shared.
constexpr std::size_t kUuidsPerDraw = 32;

std::array<std::uint8_t, 16> random_uuid_bytes() {
    thread_local std::array<std::uint8_t, 16 * kUuidsPerDraw> block{};
    thread_local std::size_t used = block.size();
    if (used == block.size()) {
        if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) {
            // The system random source failing is not something a connection can
            // recover from; ids must stay unpredictable and unique.
            throw std::runtime_error("random source unavailable for UUID generation");
        }
        used = 0;
    }
    std::array<std::uint8_t, 16> b{};
    std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(used), b.size(), b.begin());
    used += b.size();
    return b;
}

}  // namespace

void write_random_uuid_v4(std::span<char, kUuidTextSize> out) {
    std::array<std::uint8_t, 16> b = random_uuid_bytes();
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = kHex[b[i] >> 4];
        out[at++] = kHex[b[i] & 0x0F];
    }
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
