#include "proxy/protocols/tcp/protocol_classify.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velder::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Case {
    const char* name;
    Bytes bytes;
    std::optional<IdentifiedProtocol> expected;
};

TEST(ProtocolClassifyTest, ClientFirstBytes) {
    const std::vector<Case> cases = {
        {"GET and slash", text("GET /"), IdentifiedProtocol::Http},
        {"GET without blank", text("GET"), std::nullopt},
        {"exactly PUT blank", text("PUT "), IdentifiedProtocol::Http},
        {"POST without blank", text("POST"), std::nullopt},
        {"POST blank", text("POST /a"), IdentifiedProtocol::Http},
        {"HEAD and more", text("HEAD /x H"), IdentifiedProtocol::Http},
        {"DELETE without blank", text("DELETE"), std::nullopt},
        {"DELETE and slash", text("DELETE /"), IdentifiedProtocol::Http},
        {"OPTIONS", text("OPTIONS "), std::nullopt},
        {"exactly CONNECT blank", text("CONNECT "), IdentifiedProtocol::Http},
        {"CONNECT without blank", text("CONNECT"), std::nullopt},
        {"TRACE", text("TRACE /"), IdentifiedProtocol::Http},
        {"PATCH", text("PATCH /x"), IdentifiedProtocol::Http},
        {"lower-case get", text("get /"), std::nullopt},
        {"five bytes TRACE without blank", text("TRACE"), std::nullopt},
        {"postgres SSL request", {0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16, 0x2F}, IdentifiedProtocol::Postgres},
        {"postgres cancel request", {0x00, 0x00, 0x00, 0x10, 0x04, 0xD2, 0x16, 0x2E}, IdentifiedProtocol::Postgres},
        {"postgres startup 3.0", {0x00, 0x00, 0x00, 0x29, 0x00, 0x03, 0x00, 0x00}, IdentifiedProtocol::Postgres},
        {"postgres wrong code", {0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16, 0x30}, std::nullopt},
        {"postgres seven bytes", {0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16}, std::nullopt},
        {"redis array", {0x2A, 0x33, 0x0D, 0x0A, 0x24, 0x33, 0x0D, 0x0A}, IdentifiedProtocol::Redis},
        {"redis two bytes", {0x2A, 0x31}, IdentifiedProtocol::Redis},
        {"asterisk without digit", {0x2A, 0x0D, 0x0A}, std::nullopt},
        {"plus first", {0x2B, 0x50, 0x4F, 0x4E, 0x47, 0x0D, 0x0A}, std::nullopt},
        {"asterisk alone", {0x2A}, std::nullopt},
        {"asterisk and Arabic-Indic three", {0x2A, 0xD9, 0xA3}, IdentifiedProtocol::Redis},
        {"asterisk and truncated UTF-8", {0x2A, 0xD9}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_client_bytes(c.bytes), c.expected) << c.name;
    }
}

TEST(ProtocolClassifyTest, ServerFirstBytes) {
    const std::vector<Case> cases = {
        {"mysql greeting", {0x4A, 0x00, 0x00, 0x00, 0x0A, 0x38, 0x2E, 0x30}, IdentifiedProtocol::Mysql},
        {"five bytes", {0x4A, 0x00, 0x00, 0x00, 0x0A}, IdentifiedProtocol::Mysql},
        {"sequence number 1", {0x4A, 0x00, 0x00, 0x01, 0x0A, 0x38, 0x2E, 0x30}, std::nullopt},
        {"protocol version 9", {0x4A, 0x00, 0x00, 0x00, 0x09, 0x38, 0x2E, 0x30}, std::nullopt},
        {"four bytes", {0x4A, 0x00, 0x00, 0x00}, std::nullopt},
        {"http from a client", text("GET / HT"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(identify_mysql_greeting(c.bytes), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velder::proxy
