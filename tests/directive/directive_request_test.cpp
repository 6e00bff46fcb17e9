#include <gtest/gtest.h>

#include <string>

#include "directive/directive_request.hpp"
#include "json/writer.hpp"

namespace velder::directive {
namespace {

net::SocketAddress v4(const char* ip, std::uint16_t port) { return {*net::parse_ip_text(ip), port}; }

std::string via_writer(const DirectiveRequest& r) {
    std::string out;
    json::TextWriter w(out);
    serialize_directive_request(r, w);
    return out;
}

TEST(DirectiveRequest, ExactJsonText) {
    struct Case {
        net::SocketAddress source;
        std::string host;
        std::uint16_t target_port;
        std::uint16_t proxy_port;
        std::string json;
    };
    const Case cases[] = {
        {v4("127.0.0.1", 50000), "backend", 443, 8000,
         R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":50000,"targetHost":"backend",)"
         R"("targetPort":443,"transportProtocol":"TCP"},"version":"1.0.0"})"},
        {v4("::1", 0), "API.Example.COM", 65535, 0,
         R"({"network":{"proxyPort":0,"sourceIP":"::1","sourcePort":0,"targetHost":"API.Example.COM",)"
         R"("targetPort":65535,"transportProtocol":"TCP"},"version":"1.0.0"})"},
        {v4("2001:db8:0:0:1:0:0:1", 1), "h", 1, 1,
         R"({"network":{"proxyPort":1,"sourceIP":"2001:db8::1:0:0:1","sourcePort":1,"targetHost":"h",)"
         R"("targetPort":1,"transportProtocol":"TCP"},"version":"1.0.0"})"},
        {v4("::ffff:10.0.0.1", 1), "h", 1, 1,
         R"({"network":{"proxyPort":1,"sourceIP":"::ffff:10.0.0.1","sourcePort":1,"targetHost":"h",)"
         R"("targetPort":1,"transportProtocol":"TCP"},"version":"1.0.0"})"},
        {v4("::10.0.0.1", 1), "h", 1, 1,
         R"({"network":{"proxyPort":1,"sourceIP":"::a00:1","sourcePort":1,"targetHost":"h",)"
         R"("targetPort":1,"transportProtocol":"TCP"},"version":"1.0.0"})"},
        {v4("10.0.0.1", 1), "a\"b\\c\n\x01/\xC3\xA9", 1, 1,
         R"({"network":{"proxyPort":1,"sourceIP":"10.0.0.1","sourcePort":1,"targetHost":"a\"b\\c\n\u0001/)"
         "\xC3\xA9"
         R"(","targetPort":1,"transportProtocol":"TCP"},"version":"1.0.0"})"},
    };
    for (const auto& c : cases) {
        const DirectiveRequest r = new_directive_request(c.source, c.host, c.target_port, "TCP", c.proxy_port);
        EXPECT_EQ(r.version, "1.0.0");
        EXPECT_EQ(directive_request_to_json(r), c.json);
        EXPECT_EQ(via_writer(r), c.json) << "every writer gives the same bytes";
        EXPECT_EQ(fmt_directive_request(r), c.json);
    }
}

TEST(DirectiveRequest, SourcePortChangesTheText) {
    auto a = new_directive_request(v4("10.0.0.1", 1000), "h", 443, "TCP", 8000);
    auto b = new_directive_request(v4("10.0.0.1", 1001), "h", 443, "TCP", 8000);
    EXPECT_NE(directive_request_to_json(a), directive_request_to_json(b));
}

TEST(DirectiveRequest, CopiesAndDebugForm) {
    const auto r = new_directive_request(v4("::1", 5), "h", 443, "TCP", 8000);
    EXPECT_EQ(clone_directive_request(r), r);
    EXPECT_EQ(clone_directive_request(std::optional<DirectiveRequest>()), std::nullopt);
    EXPECT_EQ(clone_directive_request(std::optional<DirectiveRequest>(r)), r);
    EXPECT_EQ(debug_text(r),
              R"(DirectiveRequest { connection_info: ConnectionInfo { proxy_port: 8000, source_ip: ::1, )"
              R"(source_port: 5, target_host: "h", target_port: 443, transport_protocol: "TCP" }, version: "1.0.0" })");
}

}  // namespace
}  // namespace velder::directive
