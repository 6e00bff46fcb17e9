// Request signing: checked against botocore's own SigV4 signer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "json/json.hpp"
#include "logging/capture.hpp"
#include "proxy/protocols/http/filters/signatory.hpp"
#include "proxy/protocols/http/injection_test_support.hpp"
#include "signing/ecdsa_verify.hpp"
#include "signing/signer.hpp"
#include "support/temp_dir.hpp"
#include "directive/aws_signing.hpp"

namespace velder::proxy {
namespace {

using test::http_inject_directive;
using test::InjectionFixture;

constexpr const char* kAk = "AKIDEXAMPLE";
constexpr const char* kSk = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kSt = "session-token-canary";

std::string signature_spec(const std::string& service, const std::string& version = "4") {
    return R"({"signature":{"aws":{"version":")" + version + R"(","serviceName":")" + service +
           R"(","region":"us-east-1","accessKeyId":"$AK","secretAccessKey":"$SK","sessionToken":"$ST"}}})";
}

std::string run_botocore(const std::string& input) {
    support::TempDir dir;
    const auto in = dir.path() / "request.json";
    std::ofstream(in) << input;
    const std::string cmd =
        "/usr/bin/python3 " VELDER_SOURCE_DIR "/tests/support/sigv4/botocore_sign.py < " + in.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The names in the request's SignedHeaders.
std::vector<std::string> signed_header_names(const http::Request& r) {
    const std::string auth(*r.head.headers.get("authorization"));
    const auto sh = auth.find("SignedHeaders=") + 14;
    std::string signed_headers = auth.substr(sh, auth.find(',', sh) - sh);
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos <= signed_headers.size()) {
        auto end = signed_headers.find(';', pos);
        if (end == std::string::npos) end = signed_headers.size();
        names.push_back(signed_headers.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

bool is_signed(const http::Request& r, const std::string& name) {
    const auto names = signed_header_names(r);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// botocore's signature over the headers the agent signed, at its x-amz-date.
std::string botocore_signature(const http::Request& r, const std::string& url, const std::string& body,
                               const std::string& service) {
    json::Value::Array headers;
    for (const auto& name : signed_header_names(r)) {
        headers.push_back(json::Value::Array{json::Value(name), json::Value(std::string(*r.head.headers.get(name)))});
    }
    json::Value::Object o;
    o["method"] = r.head.method;
    o["url"] = url;
    o["headers"] = std::move(headers);
    o["body"] = body;
    o["amz_date"] = std::string(*r.head.headers.get("x-amz-date"));
    o["ak"] = kAk;
    o["sk"] = kSk;
    o["st"] = kSt;
    o["region"] = "us-east-1";
    o["service"] = service;
    return run_botocore(json::to_text(json::Value(std::move(o))));
}

std::string agent_signature(const http::Request& r) {
    const std::string auth(*r.head.headers.get("authorization"));
    return auth.substr(auth.find("Signature=") + 10);
}

TEST(Signatory, SignaturesMatchBotocore) {
    struct Case {
        std::string service, method, target, body;
        std::optional<std::string> content_sha256;
    } cases[] = {
        {"execute-api", "POST", "/prod/items?b=2&a=1", "{\"x\":1}", std::nullopt},
        {"execute-api", "GET", "/", "", std::nullopt},
        {"s3", "PUT", "/bucket/key.txt", "object bytes", std::string("UNSIGNED-PAYLOAD")},
        {"s3", "PUT", "/bucket/other.txt", "hashed bytes", std::nullopt},
    };
    for (const auto& c : cases) {
        InjectionFixture fx(http_inject_directive(signature_spec(c.service)));
        fx.credentials({{"AK", kAk}, {"SK", kSk}, {"ST", kSt}});
        auto& r = *fx.message.request;
        r.head.method = c.method;
        r.head.target = c.target;
        r.head.headers.set("Host", "svc.example.com");
        r.head.headers.append("Authorization", "from-workload-1");
        r.head.headers.append("authorization", "from-workload-2");
        r.head.headers.append("X-Amz-Date", "19700101T000000Z");
        // Named like hop fields: the workload's own went before signing, so
        // these are a directive's and go on, signed.
        r.head.headers.append("Proxy-Authorization", "Basic aW5qZWN0ZWQ=");
        r.head.headers.append("Connection", "X-Hop");
        r.head.headers.append("X-Hop", "1");
        // Not visible ASCII: sent, left out of the signature.
        r.head.headers.append("X-Name", "caf\xC3\xA9");
        if (c.content_sha256) r.head.headers.set("x-amz-content-sha256", *c.content_sha256);
        if (!c.body.empty()) r.body = http::Body::from(c.body);
        logging::CapturedLines log;
        fx.run<Signatory>();
        ASSERT_EQ(fx.context.injection_results, std::vector<bool>{true}) << c.target << " " << fx.context.error_message.value_or("");
        EXPECT_EQ(r.head.headers.count("authorization"), 1u);
        EXPECT_EQ(r.head.headers.count("x-amz-date"), 1u);
        for (const char* hop : {"connection", "proxy-authorization", "x-hop"}) EXPECT_TRUE(is_signed(r, hop)) << hop;
        EXPECT_EQ(r.head.headers.get("proxy-authorization"), "Basic aW5qZWN0ZWQ=");
        EXPECT_FALSE(is_signed(r, "x-name"));
        EXPECT_EQ(r.head.headers.get("x-name"), "caf\xC3\xA9");
        EXPECT_EQ(r.head.headers.get("x-amz-security-token"), kSt);
        if (c.service == "s3") {
            const auto sha = r.head.headers.get("x-amz-content-sha256");
            ASSERT_TRUE(sha);
            EXPECT_EQ(*sha, c.content_sha256 ? *c.content_sha256 : std::string(*sha));
            EXPECT_EQ(sha->size(), c.content_sha256 ? c.content_sha256->size() : 64u);
        }
        EXPECT_EQ(agent_signature(r), botocore_signature(r, "https://svc.example.com" + c.target, c.body, c.service))
            << c.service << " " << c.target;
        auto forwarded = testing::block_on(r.body.read_all(std::nullopt));
        EXPECT_EQ(forwarded.value_or("<error>"), c.body);
        EXPECT_FALSE(log.contains(kSk));
        EXPECT_FALSE(log.contains(kSt));
    }
}

std::string fixture_file(const std::string& name) {
    std::ifstream in(std::string(VELDER_FIXTURES_DIR) + "/aws-signing-test-suite/v4a/get-vanilla/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string json_field(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\"");
    const auto open = json.find('"', json.find(':', at) + 1);
    return json.substr(open + 1, json.find('"', open + 1) - open - 1);
}

TEST(Signatory, SigV4aSignatureVerifiesWithTheSuitesPublicKey) {
    const std::string context = fixture_file("context.json");
    const std::string key = fixture_file("public-key.json");
    const std::string ak = json_field(context, "access_key_id");
    const std::string sk = json_field(context, "secret_access_key");
    ASSERT_FALSE(ak.empty());
    InjectionFixture fx(http_inject_directive(
        R"({"signature":{"aws":{"version":"4a","serviceName":"service","region":"us-east-1",
            "accessKeyId":"$AK","secretAccessKey":"$SK","sessionToken":"$ST"}}})"));
    fx.credentials({{"AK", ak}, {"SK", sk}, {"ST", "token"}});
    auto& r = *fx.message.request;
    r.head.headers.set("Host", "example.amazonaws.com");
    fx.run<Signatory>();
    ASSERT_EQ(fx.context.injection_results, std::vector<bool>{true});
    const std::string auth(*r.head.headers.get("authorization"));
    EXPECT_TRUE(auth.starts_with("AWS4-ECDSA-P256-SHA256 Credential=" + ak + "/")) << auth;

    // The string to sign of the same request at the same time, from the signer.
    std::tm tm{};
    std::istringstream date(std::string(*r.head.headers.get("x-amz-date")));
    date >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
    types::SignatureKindAws aws;
    aws.version = types::AwsSignatureVersion::V4a;
    aws.service_name.text = "service";
    aws.region = "us-east-1";
    signing::Credentials credentials(ak, sk, std::string("token"));
    auto params = directive::build_aws_signing_params(aws, credentials);
    params.time = std::chrono::system_clock::from_time_t(timegm(&tm));
    const signing::HeaderField host{"Host", "example.amazonaws.com"};
    auto again = signing::sign({"GET", "/", std::span(&host, 1), signing::SignableBody::bytes({})}, params);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(signing::testing::verify_p256(json_field(key, "X"), json_field(key, "Y"), again->string_to_sign,
                                              agent_signature(r)));
}

// A workload body streamed from a source: `size` bytes, then the end, or
// the read error when `fails`.
struct StreamedBody final : http::BodySource {
    std::string data;
    bool fails = false;
    boost::asio::awaitable<http::PieceResult> read() override {
        if (data.empty()) {
            if (fails) co_return tl::unexpected(http::make_error(http::ErrorKind::Closed, "connection reset"));
            co_return std::optional<std::string>{};
        }
        std::string piece = data.substr(0, 1 << 20);
        data.erase(0, piece.size());
        co_return std::optional<std::string>(std::move(piece));
    }
    std::optional<std::uint64_t> length() const override { return std::nullopt; }
};

// A body too large to sign, or one that cannot be read: the request goes on
// unsigned, and without the workload's own signature fields.
TEST(Signatory, UnsignableBodiesLeaveNoSignatureOfTheWorkloadsOn) {
    const std::size_t over_limit = 64 * 1024 * 1024 + 1;
    struct Case {
        std::size_t size;
        bool fails;
        std::string error;
    } cases[] = {
        {over_limit, false, "request body larger than 64 MiB, not signed"},
        {10, true, "unable to read the request body: connection reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        InjectionFixture fx(http_inject_directive(signature_spec("execute-api")));
        fx.credentials({{"AK", kAk}, {"SK", kSk}, {"ST", kSt}});
        auto& r = *fx.message.request;
        r.head.method = "PUT";
        r.head.headers.append("Authorization", "AWS4-HMAC-SHA256 Credential=AKIDWORKLOAD/x");
        r.head.headers.append("X-Amz-Date", "20260101T000000Z");
        r.head.headers.append("X-Amz-Security-Token", "workload-token");
        auto source = std::make_unique<StreamedBody>();
        source->data.assign(c.size, 'x');
        source->fails = c.fails;
        r.body = http::Body::from(std::move(source));
        fx.run<Signatory>();
        EXPECT_EQ(fx.context.injection_results, std::vector<bool>{false});
        EXPECT_EQ(fx.context.severity, directive::EventSeverity::Error);
        EXPECT_EQ(fx.context.error_message, c.error);
        for (const char* name : {"authorization", "x-amz-date", "x-amz-security-token"})
            EXPECT_FALSE(r.head.headers.contains(name)) << name;
        if (!c.fails) {
            auto forwarded = testing::block_on(r.body.read_all(std::nullopt));
            ASSERT_TRUE(forwarded);
            EXPECT_EQ(forwarded->size(), c.size);
        }
    }
}

TEST(Signatory, SigningFailureLeavesTheRequestUnsignedAndRecordsFalse) {
    InjectionFixture fx(http_inject_directive(signature_spec("execute-api", "4a")));
    fx.credentials({{"AK", kAk}, {"SK", kSk}, {"ST", "bad\ntoken"}});
    fx.message.request->head.headers.append("Authorization", "from-workload");
    fx.message.request->body = http::Body::from(std::string("payload"));
    logging::CapturedLines log;
    fx.run<Signatory>();
    EXPECT_EQ(fx.context.injection_results, std::vector<bool>{false});
    EXPECT_EQ(fx.context.severity, directive::EventSeverity::Error);
    EXPECT_FALSE(fx.message.request->head.headers.contains("authorization"));
    bool logged = false;
    for (const auto& m : log.messages()) logged |= m.starts_with("Error signing for execute-api V4a: ");
    EXPECT_TRUE(logged);
    EXPECT_EQ(testing::block_on(fx.message.request->body.read_all(std::nullopt)).value_or(""), "payload");
}

TEST(Signatory, NoSignatureIsNotAnAttempt) {
    InjectionFixture fx(http_inject_directive(R"({"headers":[{"action":"replace","x":"y"}]})"));
    logging::CapturedLines log;
    fx.run<Signatory>();
    EXPECT_TRUE(fx.context.injection_results.empty());
    EXPECT_TRUE(log.has_message(
        "No signature kind specified in inject filters, request won't be signed for a specific service."));
}

}  // namespace
}  // namespace velder::proxy
