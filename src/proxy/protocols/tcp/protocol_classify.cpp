#include "proxy/protocols/tcp/protocol_classify.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velder::proxy {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) noexcept {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool is_postgres_code(std::span<const std::uint8_t> code) noexcept {
    static constexpr std::array<std::array<std::uint8_t, 4>, 3> kCodes{{
        {0x00, 0x03, 0x00, 0x00},  // startup message, protocol 3.0
        {0x04, 0xD2, 0x16, 0x2F},  // SSL request 80877103
        {0x04, 0xD2, 0x16, 0x2E},  // cancel request 80877102
    }};
    for (const auto& c : kCodes) {
        if (std::memcmp(code.data(), c.data(), c.size()) == 0) return true;
    }
    return false;
}

// "^\*\d+" with \d as any Unicode decimal digit, as a regular expression
// engine in Unicode mode reads it; one digit is enough for the match.
bool is_redis_array_header(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < 2 || bytes[0] != '*') return false;
    if (bytes[1] >= '0' && bytes[1] <= '9') return true;
    if (bytes[1] < 0x80) return false;
    const auto* s = bytes.data();
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 1;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    return c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_http_request_line(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    if (starts_with(bytes, "GET ")) return true;
    if (n == 4) return starts_with(bytes, "PUT ");
    if (starts_with(bytes, "POST ") || starts_with(bytes, "PUT ") || starts_with(bytes, "HEAD ")) return true;
    if (n >= 7 && starts_with(bytes, "DELETE ")) return true;
    if (n >= 8 && starts_with(bytes, "CONNECT ")) return true;
    if (n == 5) return false;
    return starts_with(bytes, "TRACE ") || starts_with(bytes, "PATCH ");
}

}  // namespace

std::optional<IdentifiedProtocol> classify_client_bytes(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    if (n >= 4) {
        if (is_http_request_line(bytes)) return IdentifiedProtocol::Http;
        if (n >= 8 && is_postgres_code(bytes.subspan(4, 4))) return IdentifiedProtocol::Postgres;
    }
    if (is_redis_array_header(bytes)) return IdentifiedProtocol::Redis;
    return std::nullopt;
}

std::optional<IdentifiedProtocol> identify_mysql_greeting(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    if (n >= 5 && n <= 8 && bytes[3] == 0x00 && bytes[4] == 0x0A) return IdentifiedProtocol::Mysql;
    return std::nullopt;
}

}  // namespace velder::proxy
