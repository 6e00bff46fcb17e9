// What the fake command service puts on the wire, seen by curl as a plain
// HTTP/2 client: the shapes a gRPC client must cope with.
#include <gtest/gtest.h>

#include "fake_control_plane/curl.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"

namespace velder::fakecp {
namespace {

// One gRPC unary request by hand, with an empty request message.
test::CurlResult grpc_post(FakeControlPlane& fake, Rpc rpc) {
    auto frame = fake.folder() / "empty-frame.bin";
    write_file(frame, std::string(5, '\0'));
    return test::curl(fake, {"--http2", "-X", "POST", "-H", "content-type: application/grpc", "-H", "te: trailers",
                             "--data-binary", "@" + frame.string(), fake.ec_url() + std::string(method_path(rpc))});
}

// The length-prefixed messages of a gRPC response body.
std::vector<std::string> frames(const std::string& body) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos + 5 <= body.size()) {
        std::size_t len = (static_cast<unsigned char>(body[pos + 1]) << 24) |
                          (static_cast<unsigned char>(body[pos + 2]) << 16) |
                          (static_cast<unsigned char>(body[pos + 3]) << 8) | static_cast<unsigned char>(body[pos + 4]);
        out.push_back(body.substr(pos + 5, len));
        pos += 5 + len;
    }
    return out;
}

// The response head alone: everything before its blank line.
std::string head_block(const std::string& dump) { return dump.substr(0, dump.find("\r\n\r\n")); }

TEST(FakeCommanderWire, ShapesOfUnaryAnswers) {
    FakeControlPlane fake;
    fake.commander().script(Rpc::GetPolicy, GrpcReply::status(grpc::StatusCode::NOT_FOUND, "nothing here"));
    fake.commander().script(Rpc::GetPolicy, GrpcReply::no_message());
    fake.commander().script(Rpc::GetPolicy, GrpcReply::no_message().head_first().trailer("cache-control", "max-age=5"));
    fake.commander().script(Rpc::GetPolicy, GrpcReply::raw("one").then_raw(std::string("\x0a\x80", 2)));

    // Trailers-only: the status arrives in the one and only header block.
    auto error = grpc_post(fake, Rpc::GetPolicy);
    ASSERT_EQ(error.exit_code, 0) << error.err;
    EXPECT_NE(head_block(error.headers).find("grpc-status: 5"), std::string::npos) << error.headers;
    EXPECT_NE(head_block(error.headers).find("grpc-message: nothing here"), std::string::npos);
    EXPECT_TRUE(error.body.empty());

    auto ok_only = grpc_post(fake, Rpc::GetPolicy);
    EXPECT_NE(head_block(ok_only.headers).find("grpc-status: 0"), std::string::npos) << ok_only.headers;
    EXPECT_TRUE(ok_only.body.empty());

    // Head first: a head without status, then trailers after an empty body.
    auto head_then_trailers = grpc_post(fake, Rpc::GetPolicy);
    EXPECT_EQ(head_block(head_then_trailers.headers).find("grpc-status"), std::string::npos)
        << head_then_trailers.headers;
    EXPECT_NE(head_then_trailers.headers.find("grpc-status: 0"), std::string::npos);
    EXPECT_NE(head_then_trailers.headers.find("cache-control: max-age=5"), std::string::npos);
    EXPECT_TRUE(head_then_trailers.body.empty());

    // Two messages, the second one bytes that no message type decodes.
    auto two = grpc_post(fake, Rpc::GetPolicy);
    EXPECT_EQ(frames(two.body), (std::vector<std::string>{"one", std::string("\x0a\x80", 2)}));
    EXPECT_EQ(two.body[0], '\0');  // never compressed
}

}  // namespace
}  // namespace velder::fakecp
