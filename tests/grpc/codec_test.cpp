// Message decoding and text form, framing, the timeout header, status and
// metadata helpers: the pieces of the client that need no server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "grpc/framing.hpp"
#include "grpc/message_codec.hpp"
#include "grpc/metadata.hpp"
#include "grpc/status.hpp"
#include "grpc/timeout_header.hpp"
#include "korvel/zarv_commander.pb.h"

namespace velder::grpc {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

TEST(GrpcMessageDecoding, FollowsTheStrictRules) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<google::protobuf::Message>()> make;
        std::string input;
        const char* text;   // expected diagnostic text on success
        const char* error;  // expected part of the error otherwise
    };
    auto policy = [] { return std::make_unique<korvel::PolicyResponse>(); };
    auto command = [] { return std::make_unique<korvel::CommandResponse>(); };
    auto credentials = [] { return std::make_unique<korvel::CredentialsResponse>(); };
    auto certificate = [] { return std::make_unique<korvel::CertificateResponse>(); };
    auto event = [] { return std::make_unique<korvel::EventResponse>(); };
    const std::vector<Case> cases = {
        {"empty input", policy, "", "PolicyResponse { policy: \"\" }", nullptr},
        {"empty command", command, "", "CommandResponse { command: Unknown }", nullptr},
        {"last occurrence wins", policy, bytes({0x0A, 1, 'a', 0x0A, 2, 'b', 'c'}), "PolicyResponse { policy: \"bc\" }",
         nullptr},
        {"command 1", command, bytes({0x08, 1}), "CommandResponse { command: GetConfiguration }", nullptr},
        {"unnamed command kept", command, bytes({0x08, 7}), "CommandResponse { command: 7 }", nullptr},
        {"low 32 bits of a negative varint", command,
         bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "CommandResponse { command: -1 }",
         nullptr},
        {"command length-delimited", command, bytes({0x0A, 1, 1}), nullptr, "CommandResponse.command"},
        {"policy as varint", policy, bytes({0x08, 1}), nullptr, "PolicyResponse.policy"},
        {"invalid UTF-8", certificate, bytes({0x0A, 2, 0xC3, 0x28}), nullptr,
         "CertificateResponse.certificate_chain: the text is not valid UTF-8"},
        {"overlong UTF-8", certificate, bytes({0x0A, 2, 0xC0, 0x80}), nullptr, "not valid UTF-8"},
        {"unknown fields of every wire type skipped", credentials,
         bytes({0x10, 5, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 2, 'x', 'y', 0x2D, 1, 2, 3, 4, 0x33, 0x08, 1, 0x34, 0x0A,
                1, 'k'}),
         "CredentialsResponse { credentials: \"k\" }", nullptr},
        {"every well-formed input is an EventResponse", event, bytes({0x0A, 1, 0xFF, 0x08, 1}), "EventResponse",
         nullptr},
        {"truncated text", policy, bytes({0x0A, 5, 'a'}), nullptr, "ends inside a length-delimited value"},
        {"truncated key", policy, bytes({0x80}), nullptr, "ends inside a field key"},
        {"truncated 32-bit", event, bytes({0x15, 1, 2}), nullptr, "ends inside a 32-bit value"},
        {"zero-padded key of 6 bytes", event, bytes({0xF5, 0xE4, 0xF3, 0xE4, 0x87, 0x00, 0, 0, 0x64, 3}), nullptr,
         "a field key takes more than 5 bytes"},
        {"zero-padded key inside a group", event, bytes({0x0B, 0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 0x0C}), nullptr,
         "a field key takes more than 5 bytes"},
        {"wire type 7", event, bytes({0x0F}), nullptr, "invalid wire type 7"},
        {"field number 0", event, bytes({0x00, 1}), nullptr, "invalid field number 0"},
        {"lone end group", event, bytes({0x0C}), nullptr, "end-group key 1 without a group"},
        {"mismatched end group", event, bytes({0x0B, 0x14}), nullptr, "group 1 ended by end-group key 2"},
        {"unterminated group", event, bytes({0x0B, 0x10, 1}), nullptr, "ends inside a group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = c.make();
        auto error = decode_message(c.input, *message);
        if (c.error == nullptr) {
            ASSERT_FALSE(error) << error->description;
            EXPECT_EQ(message_text(*message), c.text);
        } else {
            ASSERT_TRUE(error);
            EXPECT_NE(error->description.find(c.error), std::string::npos) << error->description;
            EXPECT_EQ(error->description.rfind("cannot decode ", 0), 0u) << error->description;
        }
    }
}

TEST(GrpcMessageDecoding, LimitsGroupNestingTo100) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += static_cast<char>(0x13);  // start group 2
        for (int i = 0; i < depth; ++i) s += static_cast<char>(0x14);  // end group 2
        return s;
    };
    korvel::EventResponse m;
    EXPECT_FALSE(decode_message(nested(100), m));
    auto error = decode_message(nested(101), m);
    ASSERT_TRUE(error);
    EXPECT_NE(error->description.find("nested too deeply"), std::string::npos);
}

TEST(GrpcMessageText, WritesEveryFieldInDeclarationOrderWithEscapes) {
    korvel::PolicyRequest p;
    p.set_workload_assessment("w\"\\\n\x01");
    EXPECT_EQ(message_text(p),
              "PolicyRequest { client_request: \"\", agent_assessment: \"\", workload_assessment: "
              "\"w\\\"\\\\\\n\\u{1}\" }");
    EXPECT_EQ(message_text(korvel::MostrinRegistrationResponse()), "MostrinRegistrationResponse { external_id: \"\" }");
}

TEST(GrpcRequestEncoding, SkipsEmptyTextsAndKeepsFieldOrder) {
    EXPECT_EQ(korvel::CommandRequest().SerializeAsString(), "");
    korvel::PolicyRequest p;
    p.set_workload_assessment("wa");
    EXPECT_EQ(p.SerializeAsString(), bytes({0x1A, 2, 'w', 'a'}));
    korvel::CredentialsRequest c;
    c.set_credentials_request("4");
    c.set_client_request("1");
    c.set_workload_assessment("3");
    c.set_agent_assessment("2");
    EXPECT_EQ(c.SerializeAsString(), bytes({0x0A, 1, '1', 0x12, 1, '2', 0x1A, 1, '3', 0x22, 1, '4'}));
}

// Encoded in place behind the header: the same bytes as framing the
// encoding, for an empty message and one whose length needs three bytes.
TEST(GrpcFraming, FramesAnEncodedMessageInPlace) {
    for (std::size_t size : {std::size_t{0}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        korvel::EventRequests m;
        if (size > 0) m.set_events(std::string(size, 'e'));
        const std::string framed = framed_message(m);
        EXPECT_EQ(framed, frame_message(m.SerializeAsString()));
        MessageDecoder decoder;
        ASSERT_FALSE(decoder.feed(framed));
        ASSERT_TRUE(decoder.has_message());
        korvel::EventRequests back;
        ASSERT_TRUE(back.ParseFromString(decoder.pop_message()));
        EXPECT_EQ(back.events().size(), size);
    }
}

TEST(GrpcFraming, SplitsMessagesAcrossAnyChunking) {
    const std::string wire = frame_message("hello") + frame_message("") + frame_message(std::string(300, 'x'));
    for (std::size_t chunk : {1u, 2u, 5u, 7u, 1000u}) {
        SCOPED_TRACE(chunk);
        MessageDecoder decoder;
        for (std::size_t i = 0; i < wire.size(); i += chunk) {
            ASSERT_FALSE(decoder.feed(std::string_view(wire).substr(i, chunk)));
        }
        ASSERT_TRUE(decoder.has_message());
        EXPECT_EQ(decoder.pop_message(), "hello");
        EXPECT_EQ(decoder.pop_message(), "");
        EXPECT_EQ(decoder.pop_message(), std::string(300, 'x'));
        EXPECT_FALSE(decoder.has_message());
        EXPECT_FALSE(decoder.finish());
    }
}

TEST(GrpcFraming, RefusesOversizeCompressedAndCutFrames) {
    MessageDecoder limited(10);
    EXPECT_FALSE(limited.feed(frame_message(std::string(10, 'a'))));
    // Refused from the prefix alone, before any of the body arrives.
    auto over = limited.feed(frame_message(std::string(11, 'a')).substr(0, 5));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->code(), StatusCode::OutOfRange);
    EXPECT_EQ(over->message(), "received a message of 11 bytes, more than the limit of 10 bytes");
    EXPECT_EQ(limited.pop_message(), std::string(10, 'a'));

    MessageDecoder compressed;
    std::string frame = frame_message("x");
    frame[0] = 1;
    auto c = compressed.feed(frame);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code(), StatusCode::Internal);

    MessageDecoder cut;
    EXPECT_FALSE(cut.feed(frame_message("abc").substr(0, 6)));
    auto end = cut.finish();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code(), StatusCode::Internal);
}

TEST(GrpcTimeoutHeader, UsesTheCoarsestExactUnitWithin8Digits) {
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {30s, "30S"},       {1500ms, "1500m"},          {2h, "2H"},  {90s, "90S"},
        {120s, "2M"},       {1ns, "1n"},                {0ns, "1n"}, {123456789ns, "123457u"},
        {100000000s, "1666667M"},
    };
    for (const auto& [timeout, text] : cases) EXPECT_EQ(encode_grpc_timeout(timeout), text) << timeout.count();
}

TEST(GrpcStatusFromFields, DecodesMessageDetailsAndKeepsOtherFields) {
    Metadata fields{{"grpc-status", "14"},
                    {"grpc-message", "down%20100%25 %E2%9C%93 %zz"},
                    {"grpc-status-details-bin", "AAEC"},
                    {"x-trace-bin", "AQI"},
                    {"content-type", "application/grpc"},
                    {"retry-after", "5"}};
    auto status = status_from_fields(fields);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), StatusCode::Unavailable);
    EXPECT_EQ(status->message(), "down 100% \xE2\x9C\x93 %zz");
    EXPECT_EQ(status->details(), std::string("\x00\x01\x02", 3));
    EXPECT_EQ(status->metadata(), (Metadata{{"x-trace-bin", std::string("\x01\x02")}, {"retry-after", "5"}}));
    EXPECT_EQ(status->display(), "code: Unavailable, message: \"down 100% \xE2\x9C\x93 %zz\"");
    EXPECT_EQ(base::format_error_chain(*status), status->display());

    EXPECT_FALSE(status_from_fields(Metadata{{"content-type", "application/grpc"}}));
    EXPECT_EQ(status_from_fields(Metadata{{"grpc-status", "99"}})->code(), StatusCode::Unknown);
    EXPECT_EQ(status_from_fields(Metadata{{"grpc-status", "0"}})->code(), StatusCode::Ok);
}

TEST(GrpcStatusFromHttp, MapsLikeTheGrpcProtocol) {
    const std::vector<std::pair<int, StatusCode>> cases = {
        {400, StatusCode::Internal},     {401, StatusCode::Unauthenticated}, {403, StatusCode::PermissionDenied},
        {404, StatusCode::Unimplemented}, {429, StatusCode::Unavailable},    {502, StatusCode::Unavailable},
        {503, StatusCode::Unavailable},  {504, StatusCode::Unavailable},     {500, StatusCode::Unknown},
        {302, StatusCode::Unknown},
    };
    for (const auto& [http, code] : cases) EXPECT_EQ(status_from_http(http).code(), code) << http;
    EXPECT_EQ(status_from_http(503).message(), "the server answered with HTTP status 503 Service Unavailable");
    EXPECT_EQ(status_from_reset(0x8).code(), StatusCode::Cancelled);
    EXPECT_EQ(status_from_reset(0x7).code(), StatusCode::Unavailable);
    EXPECT_EQ(status_from_reset(0x2).code(), StatusCode::Internal);
}

TEST(GrpcMetadataRules, ReservedNamesAndRedactedDebugForm) {
    for (const char* name : {":path", "te", "content-type", "user-agent", "grpc-timeout", "grpc-encoding", "connection"})
        EXPECT_TRUE(is_reserved_request_name(name)) << name;
    for (const char* name : {"authorization", "x-request-id", "cache-control"})
        EXPECT_FALSE(is_reserved_request_name(name)) << name;

    Metadata m;
    m.append("Authorization", "Bearer secret");
    m.append("cache-control", "max-age=30");
    m.append("trace-bin", std::string("\x00\x01", 2));
    m.append("cache-control", "second");
    EXPECT_EQ(m.get("CACHE-CONTROL"), "max-age=30");
    EXPECT_EQ(m.get_all("cache-control").size(), 2u);
    EXPECT_EQ(m.debug_form(),
              "{\"authorization\": \"***REDACTED***\", \"cache-control\": \"max-age=30\", \"trace-bin\": <2 bytes>, "
              "\"cache-control\": \"second\"}");
    m.set("authorization", "Bearer other");
    EXPECT_EQ(m.get_all("authorization"), std::vector<std::string_view>{"Bearer other"});
}

}  // namespace
}  // namespace velder::grpc
