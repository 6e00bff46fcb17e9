// Host values and request targets as the filters read them.
#include "proxy/protocols/http/filters/request_uri.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

namespace velder::proxy {
namespace {

// One strict reading of `uri-host [":" port]`: every value that a URI
// parser, a resolver or a server could read as naming another host or port
// is refused rather than read one way here and another way there.
TEST(ParseHostHeader, ReadsHostAndPortStrictlyOrFails) {
    struct Case {
        const char* value;
        std::optional<HostAndPort> expected;  // none: refused
    } cases[] = {
        {"example.com", HostAndPort{"example.com", std::nullopt}},
        {"Example.COM:8443", HostAndPort{"Example.COM", 8443}},
        {"example.com:0", HostAndPort{"example.com", 0}},
        {"example.com:65535", HostAndPort{"example.com", 65535}},
        {"my_host.~x-y", HostAndPort{"my_host.~x-y", std::nullopt}},
        {"example.com.", HostAndPort{"example.com.", std::nullopt}},
        {"127.0.0.1:8000", HostAndPort{"127.0.0.1", 8000}},
        {"[::1]:443", HostAndPort{"::1", 443}},
        {"[0:0::1]", HostAndPort{"::1", std::nullopt}},
        {"[::ffff:127.0.0.1]:80", HostAndPort{"::ffff:127.0.0.1", 80}},
        // A name ending in a number is an address to a URL parser and to the
        // system's resolver: only dotted-decimal passes, as an address.
        {"example.com2", HostAndPort{"example.com2", std::nullopt}},
        {"1.example", HostAndPort{"1.example", std::nullopt}},
        {"0x7f.example", HostAndPort{"0x7f.example", std::nullopt}},
        {"127.1", std::nullopt},
        {"0x7f.1:80", std::nullopt},
        {"2", std::nullopt},
        {"a.0x", std::nullopt},
        {"a.0XfF", std::nullopt},
        {"127.0.0.1.", std::nullopt},
        {"0177.0.0.1", std::nullopt},
        {"127.000.0.1", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"example.123.", std::nullopt},
        // User info and delimiters that end the authority in a URI.
        {"evil.test:8443#:@tun.test", std::nullopt},
        {"evil.test:8443/:@tun.test", std::nullopt},
        {"evil.test:443:@tun.test", std::nullopt},
        {"user@tun.test", std::nullopt},
        {"evil.test?@tun.test", std::nullopt},
        {"evil.test\\@tun.test", std::nullopt},
        {"evil.test#", std::nullopt},
        // Spaces, lists, percent escapes and other sub-delimiters.
        {"tun.test evil.test", std::nullopt},
        {" tun.test", std::nullopt},
        {"tun.test\t", std::nullopt},
        {"tun.test, evil.test", std::nullopt},
        {"tun.test;evil.test", std::nullopt},
        {"tun%2etest", std::nullopt},
        {"caf\xc3\xa9.example", std::nullopt},
        // Ports: empty, signed, not a number, too large, a second one.
        {"example.com:", std::nullopt},
        {"example.com:+80", std::nullopt},
        {"example.com:8x", std::nullopt},
        {"example.com:99999", std::nullopt},
        {"example.com:000443", std::nullopt},
        {"a:b:c", std::nullopt},
        {"example.com:80:81", std::nullopt},
        // IPv6 only in brackets, and only an address there.
        {"::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[v1.x]", std::nullopt},
        {"[fe80::1%25eth0]", std::nullopt},
        {"[tun.test]", std::nullopt},
        {"", std::nullopt},
        {":80", std::nullopt},
    };
    // Each value read twice running, then all again the other way round: a
    // reading kept from one value never stands for another.
    const auto check = [](const Case& c) {
        for (int i = 0; i < 2; ++i) {
            auto r = parse_host_header(c.value);
            ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.value;
            if (c.expected) EXPECT_EQ(*r, *c.expected) << c.value;
            if (!c.expected) EXPECT_FALSE(r.error().empty()) << c.value;
        }
    };
    for (const auto& c : cases) check(c);
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) check(*it);
    EXPECT_EQ(authority_text(HostAndPort{"::1", std::nullopt}, 443), "[::1]:443");
    EXPECT_EQ(authority_text(HostAndPort{"Tun.test", 1}, std::nullopt), "Tun.test");
}

TEST(RequestUri, FormsAndTheirParts) {
    auto absolute = parse_request_uri("http://user:pw@h.example:8080/a/b?q=1#frag");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->scheme, "http");
    EXPECT_EQ(absolute->authority, "user:pw@h.example:8080");
    EXPECT_EQ(absolute->path, "/a/b");
    EXPECT_EQ(absolute->query, "q=1");
    EXPECT_EQ(uri_host(*absolute), "h.example");
    EXPECT_EQ(uri_port(*absolute), 8080);

    auto v6 = parse_request_uri("https://[::1]:443");
    ASSERT_TRUE(v6);
    EXPECT_EQ(uri_host(*v6), "[::1]");
    EXPECT_EQ(path_and_query(*v6), "/");

    auto authority = parse_request_uri("db.internal:5432");
    ASSERT_TRUE(authority);
    EXPECT_TRUE(authority->scheme.empty());
    EXPECT_EQ(authority->authority, "db.internal:5432");
    EXPECT_EQ(parse_request_uri("*")->path, "*");

    for (const char* bad : {"", "http://", "http:///p", "http://h:99999/", "http://h:1:2/", "/a b", "/\x80",
                            "http://[zz]/", "h:443/p", "http://h\x01/"}) {
        EXPECT_FALSE(parse_request_uri(bad)) << bad;
    }
}

TEST(RequestUri, WithoutQueryKeepsSchemeAuthorityAndPathOnly) {
    const struct {
        const char* uri;
        const char* expected;
    } cases[] = {
        {"http://h/p?q=1", "http://h/p"},
        {"https://h", "https://h/"},
        {"https://h:8443?x", "https://h:8443/"},
        {"/p?q=1", "/"},
        {"h:443", "/"},
        // A password in the target never reaches an event.
        {"http://user:secret@h/p", "http://user:***@h/p"},
    };
    for (const auto& c : cases) {
        auto uri = parse_request_uri(c.uri);
        ASSERT_TRUE(uri) << c.uri;
        EXPECT_EQ(uri_without_query(*uri), c.expected) << c.uri;
    }
}

TEST(RequestUri, Http2PseudoHeadersStandInFrontOfThePath) {
    http::RequestHead head;
    head.version = 20;
    head.target = "/p?q";
    head.authority = "api.example";
    head.scheme = "https";
    auto uri = request_uri(head);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri_text(*uri), "https://api.example/p?q");

    set_request_uri(head, *parse_request_uri("https://api.example:443/p?q"));
    EXPECT_EQ(head.target, "/p?q");
    EXPECT_EQ(head.authority, "api.example:443");
    EXPECT_EQ(uri_text(*request_uri(head)), "https://api.example:443/p?q");

    http::RequestHead h1;
    set_request_uri(h1, *parse_request_uri("http://h:80/x"));
    EXPECT_EQ(h1.target, "http://h:80/x");
}

// Whatever rewrites the target, :authority or :scheme (a filter, the HTTP/2
// reading), the memo answers for the head as it is now.
TEST(RequestUriMemo, FollowsEveryChangeOfTheHead) {
    http::RequestHead head;
    head.target = "http://a.example:81/p?q";
    RequestUriMemo memo;
    const struct Step {
        std::function<void(http::RequestHead&)> change;
        const char* text;  // "" for no target
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
    } steps[] = {
        {[](http::RequestHead&) {}, "http://a.example:81/p?q", "a.example", 81},
        {[](http::RequestHead& h) { h.target = "http://a.example:81/p?q&token=1"; }, "http://a.example:81/p?q&token=1",
         "a.example", 81},
        {[](http::RequestHead& h) { h.target = "http://b.example/x"; }, "http://b.example/x", "b.example", std::nullopt},
        {[](http::RequestHead& h) { h.target = "http://b.example/\x01"; }, "", std::nullopt, std::nullopt},
        {[](http::RequestHead& h) {
             h.target = "/p";
             h.authority = "c.example:8443";
             h.scheme = "https";
         },
         "https://c.example:8443/p", "c.example", 8443},
        {[](http::RequestHead& h) { h.authority = "[::1]:9"; }, "https://[::1]:9/p", "[::1]", 9},
        {[](http::RequestHead& h) { h.scheme = "http"; }, "http://[::1]:9/p", "[::1]", 9},
        {[](http::RequestHead& h) { h.scheme.reset(); }, "[::1]:9/p", "[::1]", 9},
        {[](http::RequestHead& h) { h.authority.reset(); }, "/p", std::nullopt, std::nullopt},
    };
    for (const auto& step : steps) {
        step.change(head);
        SCOPED_TRACE(head.target);
        const auto& uri = memo.get(head);
        ASSERT_EQ(uri.has_value(), *step.text != '\0');
        if (uri) EXPECT_EQ(uri_text(*uri), step.text);
        EXPECT_EQ(memo.host(head), step.host);
        EXPECT_EQ(memo.port(head), step.port);
        // A copy (a context copied for another request) stays right too.
        RequestUriMemo copy = memo;
        EXPECT_EQ(copy.get(head).has_value(), uri.has_value());
    }

    // set() rewrites the head as set_request_uri does and keeps what it
    // now reads as.
    for (const bool h2 : {false, true}) {
        http::RequestHead rewritten;
        rewritten.target = "/old";
        if (h2) rewritten.authority = "old.example";
        memo.set(rewritten, *parse_request_uri("http://d.example:80/z?k"));
        EXPECT_EQ(rewritten.target, h2 ? "/z?k" : "http://d.example:80/z?k");
        EXPECT_EQ(uri_text(*memo.get(rewritten)), uri_text(*request_uri(rewritten)));
        EXPECT_EQ(memo.port(rewritten), 80);
    }
}

// set_as_read leaves alone a head that is written as it reads and rewrites
// any other exactly as set(head, *get(head)) would; two memos of one thread
// reading the same head agree, and each follows its own head.
TEST(RequestUriMemo, SetAsReadAgreesWithSet) {
    struct Case {
        const char* target;
        std::optional<std::string> authority;
        std::optional<std::string> scheme;
    } cases[] = {
        {"http://a.example:81/p?q", {}, {}},
        {"http://a.example:81/p?", {}, {}},
        {"http://a.example:81/p?q#frag", {}, {}},
        {"http://a.example:81/p#", {}, {}},
        {"http://a.example/", {}, {}},
        {"HTTP://A.example:80/x/y?z=1&w", {}, {}},
        {"http://u:pw@a.example:81/p", {}, {}},
        {"http://[::1]:8080/p?q", {}, {}},
        {"/p?q", "a.example:443", "https"},
        {"/p?q#f", "a.example:443", "https"},
        {"/p", "a.example", {}},
        {"/", "[::1]:9", "http"},
        {"/p?", "a.example:1", "http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        http::RequestHead head;
        head.target = c.target;
        head.authority = c.authority;
        head.scheme = c.scheme;
        http::RequestHead expected = head;

        RequestUriMemo memo;
        RequestUriMemo other;
        ASSERT_TRUE(memo.get(head));
        const bool unchanged = [&] {
            RequestUriMemo reference;
            const RequestUri uri = *reference.get(expected);
            reference.set(expected, uri);
            EXPECT_EQ(uri_text(*reference.get(expected)), uri_text(uri));
            return expected.target == head.target && expected.authority == head.authority &&
                   expected.scheme == head.scheme;
        }();
        EXPECT_EQ(uri_text(*other.get(head)), uri_text(*memo.get(head)));
        memo.set_as_read(head);
        EXPECT_EQ(head.target, expected.target);
        EXPECT_EQ(head.authority, expected.authority);
        EXPECT_EQ(head.scheme, expected.scheme);
        EXPECT_EQ(uri_text(*memo.get(head)), uri_text(*request_uri(head)));
        EXPECT_EQ(memo.without_query(head), uri_without_query(*request_uri(head)));
        EXPECT_EQ(memo.host(head), uri_host(*request_uri(head)));
        EXPECT_EQ(memo.port(head), uri_port(*request_uri(head)));
        // Only a fragment makes a head read otherwise than it is written.
        EXPECT_EQ(unchanged, std::string_view(c.target).find('#') == std::string_view::npos);
    }
}

TEST(SameHost, ComparesAddressesAndNamesWithoutCaseOrTrailingDot) {
    EXPECT_TRUE(same_host("API.example", "api.EXAMPLE"));
    EXPECT_TRUE(same_host("::ffff:127.0.0.1", "127.0.0.1"));
    EXPECT_TRUE(same_host("0:0::1", "::1"));
    EXPECT_FALSE(same_host("api.example", "other.example"));
    EXPECT_FALSE(same_host("127.0.0.1", "localhost"));
    // An absolute name is the same DNS name; one dot only, and never for an
    // address.
    EXPECT_TRUE(same_host("tun.test.", "tun.test"));
    EXPECT_TRUE(same_host("Tun.Test", "tun.test."));
    EXPECT_FALSE(same_host("tun.test..", "tun.test"));
    EXPECT_FALSE(same_host("127.0.0.1.", "127.0.0.1"));
    EXPECT_FALSE(same_host(".", ""));
}

}  // namespace
}  // namespace velder::proxy
