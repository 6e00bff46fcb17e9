#include "assessment/metadata_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assessment/assessment_test_support.hpp"
#include "support/fake_control_plane/https_server.hpp"

namespace velder::assessment {
namespace {

using namespace std::chrono_literals;
using fakecp::HttpReply;

class MetadataClientTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    httpclient::HttpRequest get(const std::string& path) const {
        return httpclient::HttpRequest::get(*net::Url::parse(base() + path));
    }
    Boxed<std::string> fetch(httpclient::HttpRequest request, std::uint64_t timeout_ms = 30000) {
        return test::run(rt, fetch_metadata_text(std::move(request), timeout_ms));
    }

    runtime::Runtime rt{{.worker_threads = 2}};
    fakecp::HttpsServer server = fakecp::HttpsServer::plain_http();
};

TEST_F(MetadataClientTest, AnswersAndStatusFailures) {
    server.script("GET", "/empty", HttpReply::with_status(204));
    server.script("PUT", "/latest/api/token", HttpReply::with_status(404));
    EXPECT_EQ(fetch(get("/empty")).value(), "");
    httpclient::HttpRequest put{"PUT", *net::Url::parse(base() + "/latest/api/token"), {}, {}, std::nullopt};
    EXPECT_EQ(fetch(std::move(put)).error().text,
              "Non-success status code (404) while accessing metadata URL: " + base() + "/latest/api/token");
    // No User-Agent of the program's own.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(server.requests()[0].header("user-agent"));
}

TEST_F(MetadataClientTest, BodiesAreDecodedByTheirCharset) {
    server.script("GET", "/latin", HttpReply::with_status(200, "caf\xe9").header("Content-Type", "text/plain; charset=ISO-8859-1"));
    server.script("GET", "/bom", HttpReply::with_status(200, std::string("\xff\xfe" "h\0i\0", 6)).header("Content-Type", "text/plain; charset=utf-8"));
    server.script("GET", "/bad", HttpReply::with_status(200, "a\xff" "b"));
    EXPECT_EQ(fetch(get("/latin")).value(), "caf\xc3\xa9");
    EXPECT_EQ(fetch(get("/bom")).value(), "hi");
    EXPECT_EQ(fetch(get("/bad")).value(), "a\xef\xbf\xbd" "b");
}

TEST_F(MetadataClientTest, RedirectsAreFollowedAndCrossOriginDropsTokens) {
    fakecp::HttpsServer other = fakecp::HttpsServer::plain_http();
    other.start();
    other.script("GET", "/there", HttpReply::with_status(200, "moved"));
    server.script("GET", "/here", HttpReply::with_status(302).header(
                                      "Location", "http://127.0.0.1:" + std::to_string(other.port()) + "/there"));
    auto request = get("/here");
    request.headers.append("X-aws-ec2-metadata-token", "tok");
    request.headers.append("Authorization", "Negotiate abc");
    request.headers.append("Metadata", "true");
    EXPECT_EQ(fetch(std::move(request)).value(), "moved");
    const auto followed = other.requests();
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_FALSE(followed[0].header("x-aws-ec2-metadata-token"));
    EXPECT_FALSE(followed[0].header("authorization"));
    EXPECT_EQ(followed[0].header("metadata"), "true");
}

TEST_F(MetadataClientTest, MoreThanTenRedirectsFail) {
    server.set_handler("GET", "/loop", [](const fakecp::HttpRecord&) {
        return HttpReply::with_status(302).header("Location", "/loop");
    });
    auto result = fetch(get("/loop"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("too many redirects"), std::string::npos) << result.error().text;
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(MetadataClientTest, ConnectionAndTimeOutFailuresCarryTheClientErrorChain) {
    auto refused = fetch(httpclient::HttpRequest::get(*net::Url::parse(std::string("http://") + test::kDeadHost + "/x")));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("; "), std::string::npos) << refused.error().text;
    // The peer answers long after the 50 ms time-out.
    server.script("GET", "/slow", HttpReply::with_status(200, "late").after(3s));
    auto slow = fetch(get("/slow"), 50);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().text.find("/slow"), std::string::npos) << slow.error().text;
}

// One limit set for all requests replaces each request's own, and only
// while it is set.
TEST_F(MetadataClientTest, OneLimitForAllReplacesEachRequestsOwn) {
    server.script("GET", "/late", HttpReply::with_status(200, "late").after(std::chrono::milliseconds(300)));
    {
        test::LongMetadataTimeLimit long_limit;
        auto late = fetch(get("/late"), 50);
        ASSERT_TRUE(late) << late.error().text;
        EXPECT_EQ(*late, "late");
    }
    EXPECT_FALSE(fetch(get("/late"), 50)) << "each request has its own limit again";
}

}  // namespace
}  // namespace velder::assessment
