// Parts of the client that need no peer: texts, redirect rules, charset
// decoding, TLS trust set-up and the checks that make a request unsendable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpclient/http_client.hpp"
#include "httpclient/redirect.hpp"
#include "httpclient/status.hpp"
#include "httpclient/text_body.hpp"
#include "httpclient/url_display.hpp"
#include "testing/block_on.hpp"
#include "base/error_chain.hpp"

namespace velder::httpclient {
namespace {

using namespace std::string_literals;

net::Url url(std::string_view text) { return *net::Url::parse(text); }

TEST(HttpClientTexts, StatusTextHasTheStandardReasonPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClientTexts, DisplayedUrlsMaskThePassword) {
    EXPECT_EQ(display_url(url("https://user:s3cret@example.com:8443/p?q=1")), "https://user:***@example.com:8443/p?q=1");
    EXPECT_EQ(display_url(url("https://:pw@example.com/")), "https://:***@example.com/");
    EXPECT_EQ(display_url(url("https://user@example.com/a@b")), "https://user@example.com/a@b");
    EXPECT_EQ(display_url(url("http://example.com/")), "http://example.com/");
}

TEST(HttpClientTexts, ErrorChainKeepsTheRootCause) {
    const HttpError error(HttpErrorKind::Connect, HttpErrorStage::Send, "http://127.0.0.1:1/",
                          {"error trying to connect", "Connection refused"});
    EXPECT_EQ(error.display(), "error sending request for url (http://127.0.0.1:1/)");
    EXPECT_EQ(base::format_error_chain(error),
              "error sending request for url (http://127.0.0.1:1/); error trying to connect; Connection refused");
    EXPECT_TRUE(error.is_connect());
    EXPECT_FALSE(error.is_timeout());
}

struct RedirectCase {
    std::string method;
    std::string from;
    unsigned status;
    std::string location;
    std::string want_method;
    std::string want_url;
    bool body_kept;
    bool credentials_kept;
};

TEST(HttpClientRedirect, MethodBodyAndCredentialsFollowTheRules) {
    const std::vector<RedirectCase> cases = {
        {"POST", "http://a.test/x", 301, "/y", "GET", "http://a.test/y", false, true},
        {"POST", "http://a.test/x", 302, "y", "GET", "http://a.test/y", false, true},
        {"PUT", "http://a.test/x", 302, "/y", "PUT", "http://a.test/y", true, true},
        {"PUT", "http://a.test/x", 303, "/y", "GET", "http://a.test/y", false, true},
        {"HEAD", "http://a.test/x", 303, "/y", "HEAD", "http://a.test/y", true, true},
        {"POST", "http://a.test/x", 307, "/y", "POST", "http://a.test/y", true, true},
        {"POST", "http://a.test/x", 308, "http://a.test:80/y", "POST", "http://a.test/y", true, true},
        {"GET", "http://a.test/x", 302, "http://b.test/y", "GET", "http://b.test/y", true, false},
        {"GET", "http://a.test/x", 302, "http://a.test:81/y", "GET", "http://a.test:81/y", true, false},
        {"GET", "http://a.test/x", 302, "https://a.test/y", "GET", "https://a.test/y", true, false},
        {"GET", "https://a.test/x", 302, "//b.test/y?q", "GET", "https://b.test/y?q", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.from + " " + std::to_string(c.status) + " " + c.location);
        HttpRequest previous{c.method, url(c.from), {}, http::Body::from("payload"), std::nullopt};
        previous.headers.append("Authorization", "Bearer t");
        previous.headers.append("Cookie", "a=b");
        previous.headers.append("Content-Type", "application/json");
        previous.headers.append("x-other", "kept");
        auto next = redirect_request(previous, c.status, c.location);
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_EQ(next->method, c.want_method);
        EXPECT_EQ(next->url.href(), c.want_url);
        EXPECT_EQ(next->body.present(), c.body_kept);
        if (c.body_kept) EXPECT_EQ(next->body.buffered(), "payload");
        EXPECT_EQ(next->headers.contains("content-type"), c.body_kept);
        EXPECT_EQ(next->headers.contains("authorization"), c.credentials_kept);
        EXPECT_EQ(next->headers.contains("cookie"), c.credentials_kept);
        EXPECT_EQ(next->headers.get("x-other"), "kept");
    }
}

TEST(HttpClientRedirect, UnfollowableLocationsAreRefused) {
    const auto request = HttpRequest::get(url("https://a.test/x"));
    EXPECT_EQ(redirect_request(request, 302, "http://a.test/y").error(), "refused redirect from https to http");
    EXPECT_EQ(redirect_request(request, 302, "ftp://a.test/y").error(),
              "redirect to a URL scheme that is not allowed: \"ftp\"");
    EXPECT_EQ(redirect_request(request, 302, "http://[::1/").error(),
              "redirect location is not a valid URL: invalid IPv6 address");
    EXPECT_TRUE(is_redirect_status(308));
    EXPECT_FALSE(is_redirect_status(300));
    EXPECT_FALSE(is_redirect_status(304));
}

TEST(HttpClientText, CharsetComesFromAWellFormedContentType) {
    EXPECT_EQ(content_type_charset("text/plain; charset=ISO-8859-1"), "ISO-8859-1");
    EXPECT_EQ(content_type_charset("text/plain;CHARSET=\"utf-16\";q=1"), "utf-16");
    EXPECT_EQ(content_type_charset("application/json"), std::nullopt);
    EXPECT_EQ(content_type_charset("text/plain; charset"), std::nullopt);
    EXPECT_EQ(content_type_charset("text; charset=latin1"), std::nullopt);
    EXPECT_EQ(content_type_charset("text/plain; charset=latin1 x"), std::nullopt);
    EXPECT_EQ(content_type_charset("text/plain; charset=l\xC3\xA4tin1"), std::nullopt);
}

TEST(HttpClientText, BodyIsDecodedByLabelAndByteOrderMark) {
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "plain", "plain"},
        {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"text/plain; charset=us-ascii", "\x80\x81", "\xE2\x82\xAC\xC2\x81"},
        {"text/plain; charset= Latin1", "\xE9", "\xEF\xBF\xBD"},  // not a media type: UTF-8
        {"text/plain; charset=no-such-charset", "\xE9", "\xEF\xBF\xBD"},
        {"text/plain; charset=koi8-r", "\xC1", "\xD0\xB0"},
        {"text/plain; charset=windows-1251", "\xC0", "\xD0\x90"},
        {"text/plain; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"text/plain; charset=utf-16be", "\x00\x41\xD8\x3D\xDE\x00"s, "A\xF0\x9F\x98\x80"},
        {"text/plain; charset=utf-16", "\x41\x00\x00"s, "A\xEF\xBF\xBD"},
        {"text/plain; charset=iso-2022-kr", "anything", "\xEF\xBF\xBD"},
        {"text/plain; charset=latin1", "\xFF\xFE\x41\x00"s, "A"},
        {"text/plain; charset=latin1", "\xEF\xBB\xBFok", "ok"},
        {std::nullopt, "\xFE\xFF\x00\x41"s, "A"},
        {std::nullopt, "a\xC3(b\xF0\x9F\x98", "a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
        {std::nullopt, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("(none)"));
        const auto type = c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
        EXPECT_EQ(decode_body_text(type, c.body), c.text);
    }
}

TEST(HttpClientTls, ExtraRootsMustBePemCertificates) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"not a certificate", "invalid root certificate: no start line"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "invalid root certificate: "},
    };
    for (const auto& [pem, text] : bad) {
        auto client = HttpClient::build({.extra_root_pems = {pem}});
        ASSERT_FALSE(client.has_value());
        EXPECT_TRUE(client.error().is_builder());
        EXPECT_TRUE(base::format_error_chain(client.error()).starts_with("builder error; " + text))
            << base::format_error_chain(client.error());
    }
}

TEST(HttpClientBuild, UnsendableRequestsAreBuilderErrors) {
    auto client = HttpClient::build({.user_agent = "agent/1"});
    ASSERT_TRUE(client);
    struct Case {
        HttpRequest request;
        std::string chain;
    };
    auto with_header = [](std::string name, std::string value) {
        auto r = HttpRequest::get(url("http://127.0.0.1:9/x"));
        r.headers.append(std::move(name), std::move(value));
        return r;
    };
    std::vector<Case> cases;
    cases.push_back({with_header("bad name", "v"), "builder error for url (http://127.0.0.1:9/x); invalid header name: \"bad name\""});
    cases.push_back({with_header("x-token", "secret\r\nx: y"),
                     "builder error for url (http://127.0.0.1:9/x); invalid header value for \"x-token\""});
    cases.push_back({HttpRequest{"GE T", url("http://127.0.0.1:9/"), {}, {}, {}},
                     "builder error for url (http://127.0.0.1:9/); invalid HTTP method"});
    cases.push_back({HttpRequest::get(url("ftp://u:pw@127.0.0.1/")),
                     "builder error for url (ftp://u:***@127.0.0.1/); URL scheme is not allowed: \"ftp\""});
    for (auto& c : cases) {
        auto result = testing::block_on(client->send(std::move(c.request)));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is_builder());
        EXPECT_EQ(base::format_error_chain(result.error()), c.chain);
    }
    EXPECT_TRUE(HttpClient::build({.user_agent = "bad\nagent"}).error().is_builder());
}

}  // namespace
}  // namespace velder::httpclient
