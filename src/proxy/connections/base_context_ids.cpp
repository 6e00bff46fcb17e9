#include "proxy/connections/base_context_ids.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

#include "controlplane/access_event.hpp"

namespace velder::proxy {

std::string random_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The system random source failing is not something a connection can
        // recover from; ids must stay unpredictable and unique.
        throw std::runtime_error("random source unavailable for UUID generation");
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

std::string new_event_id() { return random_uuid_v4(); }

std::string event_timestamp() { return controlplane::format_event_timestamp(std::chrono::system_clock::now()); }

}  // namespace velder::proxy
