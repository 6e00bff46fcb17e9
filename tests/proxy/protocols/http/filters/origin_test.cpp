// The one origin of a request: how it is decided, and that the directive is
// asked for the origin the request then goes to.
#include "proxy/protocols/http/filters/origin.hpp"

#include <gtest/gtest.h>

#include "caching/directive_cache.hpp"
#include "filter_test_support.hpp"
#include "logging/capture.hpp"
#include "proxy/protocols/http/filters/destination_setter.hpp"
#include "proxy/protocols/http/filters/directive_fetcher.hpp"
#include "proxy/protocols/http/filters/host_header_checker.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy {
namespace {

using test::new_context;
using test::request_message;
using test::run;
using velder::testing::DirectiveOutcome;
using velder::testing::MockControlPlaneClient;

constexpr auto kHttp = OriginScheme::http;
constexpr auto kHttps = OriginScheme::https;

TEST(DecideOrigin, SchemeWithoutCaseDefaultPortsForwardedProtoAndTunnel) {
    const HostAndPort tunnel{"tun.example", 8443};
    struct Case {
        const char* name;
        HostAndPort authority;
        const char* target_scheme;
        std::optional<std::string_view> forwarded;
        const HostAndPort* tunnel;
        std::optional<Origin> expected;  // none: refused
    } cases[] = {
        {"no scheme", {"a.example", {}}, "", {}, nullptr, Origin{kHttp, "a.example", 80}},
        {"http", {"a.example", {}}, "http", {}, nullptr, Origin{kHttp, "a.example", 80}},
        {"https", {"a.example", {}}, "https", {}, nullptr, Origin{kHttps, "a.example", 443}},
        {"HTTPS", {"a.example", {}}, "HTTPS", {}, nullptr, Origin{kHttps, "a.example", 443}},
        {"HtTp", {"a.example", {}}, "HtTp", {}, nullptr, Origin{kHttp, "a.example", 80}},
        {"explicit port", {"a.example", 8443}, "http", {}, nullptr, Origin{kHttp, "a.example", 8443}},
        {"explicit default of the other scheme",
         {"a.example", 80},
         "https",
         {},
         nullptr,
         Origin{kHttps, "a.example", 80}},
        {"IPv6", {"::1", {}}, "https", {}, nullptr, Origin{kHttps, "::1", 443}},
        // x-forwarded-proto names the scheme only where the target does not.
        {"forwarded https", {"a.example", {}}, "", "https", nullptr, Origin{kHttps, "a.example", 443}},
        {"forwarded HTTPS", {"a.example", {}}, "", "HTTPS", nullptr, Origin{kHttps, "a.example", 443}},
        {"forwarded http", {"a.example", {}}, "", "http", nullptr, Origin{kHttp, "a.example", 80}},
        {"forwarded https with a port", {"a.example", 8080}, "", "https", nullptr, Origin{kHttps, "a.example", 8080}},
        {"forwarded list", {"a.example", {}}, "", "https, http", nullptr, Origin{kHttp, "a.example", 80}},
        {"forwarded other", {"a.example", {}}, "", "wss", nullptr, Origin{kHttp, "a.example", 80}},
        {"target http, forwarded https", {"a.example", {}}, "http", "https", nullptr, Origin{kHttp, "a.example", 80}},
        {"target https, forwarded http", {"a.example", {}}, "https", "http", nullptr, Origin{kHttps, "a.example", 443}},
        // A decrypted tunnel decides alone.
        {"tunnel", {"TUN.example.", {}}, "http", "http", &tunnel, Origin{kHttps, "tun.example", 8443}},
        {"tunnel, no scheme", {"tun.example", {}}, "", {}, &tunnel, Origin{kHttps, "tun.example", 8443}},
        {"tunnel, HTTPS", {"tun.example", {}}, "HTTPS", {}, &tunnel, Origin{kHttps, "tun.example", 8443}},
        // ... but within the schemes any request may name.
        {"tunnel, ftp", {"tun.example", {}}, "ftp", {}, &tunnel, std::nullopt},
        {"tunnel, ws", {"tun.example", {}}, "ws", "https", &tunnel, std::nullopt},
        {"other schemes", {"a.example", {}}, "ws", {}, nullptr, std::nullopt},
        {"https+x", {"a.example", {}}, "https+x", {}, nullptr, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        logging::CapturedLines log;
        const auto got = decide_origin(OriginInputs{k.authority, k.target_scheme, k.forwarded, k.tunnel});
        ASSERT_EQ(got.has_value(), k.expected.has_value());
        if (!got) {
            EXPECT_EQ(got.error(), "Unsupported scheme " + std::string(k.target_scheme));
            continue;
        }
        EXPECT_EQ(*got, *k.expected) << origin_text(*got);
        // Only a request that says nothing about its scheme is warned about.
        const bool said = *k.target_scheme || k.tunnel || (k.forwarded && read_origin_scheme(*k.forwarded));
        EXPECT_EQ(log.has_message("Unable to get a URI scheme from the request. Defaulting to: http."), !said);
    }
    EXPECT_EQ(origin_text(Origin{kHttps, "::1", 8443}), "https://[::1]:8443");
    EXPECT_EQ(origin_text(Origin{kHttp, "a.example", 80}), "http://a.example:80");
}

directive::VelderDirective directive_with_endpoint(std::string host, std::uint16_t port, bool tls) {
    directive::VelderDirective d;
    d.id = "d-origin";
    directive::VelderDirectiveServerWorkloadServiceEndpoint e;
    e.host = std::move(host);
    e.port = port;
    e.tls = tls;
    d.server_workload.service_endpoint = e;
    return d;
}

WorkloadMessage h2(const char* scheme, std::optional<std::string> authority,
                   std::initializer_list<http::Header> fields) {
    auto m = request_message("GET", "/p", fields);
    m.request->head.version = 20;
    m.request->head.scheme = scheme;
    m.request->head.authority = std::move(authority);
    return m;
}

// Through the Host check, the directive fetcher and the destination: the
// directive is asked for the port the request goes to, over TLS where the
// origin's scheme is https, and only a service endpoint moves it.
TEST(DecideOrigin, TheDirectiveIsAskedForTheOriginTheRequestGoesTo) {
    struct Case {
        const char* name;
        WorkloadMessage message;
        std::optional<directive::VelderDirective> directive;  // none: no directive
        std::uint16_t asked_port;
        const char* destination;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"origin form", request_message("GET", "/p", {{"Host", "nep.test"}}), {}, 80, "http://nep.test:80/p"});
    cases.push_back({"origin form, X-Forwarded-Proto https",
                     request_message("GET", "/p", {{"Host", "nep.test"}, {"X-Forwarded-Proto", "https"}}),
                     {},
                     443,
                     "https://nep.test:443/p"});
    cases.push_back({"origin form, X-Forwarded-Proto HTTPS and a port",
                     request_message("GET", "/p", {{"Host", "nep.test:8080"}, {"X-Forwarded-Proto", "HTTPS"}}),
                     {},
                     8080,
                     "https://nep.test:8080/p"});
    cases.push_back({"absolute HTTPS",
                     request_message("GET", "HTTPS://nep.test/p", {{"Host", "nep.test"}}),
                     {},
                     443,
                     "https://nep.test:443/p"});
    cases.push_back({"absolute https",
                     request_message("GET", "https://nep.test/p", {{"Host", "nep.test"}}),
                     {},
                     443,
                     "https://nep.test:443/p"});
    cases.push_back({"absolute Http with a port",
                     request_message("GET", "Http://nep.test:8443/p", {{"Host", "nep.test:8443"}}),
                     {},
                     8443,
                     "http://nep.test:8443/p"});
    cases.push_back(
        {"HTTP/2 :scheme HTTPS", h2("HTTPS", "nep.test", {{"host", "nep.test"}}), {}, 443, "https://nep.test:443/p"});
    cases.push_back({"HTTP/2 :scheme https without :authority",
                     h2("https", std::nullopt, {{"host", "nep.test"}}),
                     {},
                     443,
                     "https://nep.test:443/p"});
    cases.push_back({"HTTP/2 :scheme http without :authority",
                     h2("http", std::nullopt, {{"host", "nep.test"}}),
                     {},
                     80,
                     "http://nep.test:80/p"});
    cases.push_back({"endpoint moves port and scheme",
                     request_message("GET", "/p", {{"Host", "nep.test"}, {"X-Forwarded-Proto", "https"}}),
                     directive_with_endpoint("nep.test", 8080, false), 443, "http://nep.test:8080/p"});
    cases.push_back({"endpoint with TLS", request_message("GET", "http://nep.test/p", {{"Host", "nep.test"}}),
                     directive_with_endpoint("nep.test", 9443, true), 80, "https://nep.test:9443/p"});
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto cp = std::make_shared<MockControlPlaneClient>();
        std::string sent;
        cp->expect_get_directive().once().will([&](std::string request, std::string, std::string) -> DirectiveOutcome {
            sent = request;
            if (!k.directive) return tl::unexpected(controlplane::CommandsError::broken_channel());
            return controlplane::DirectiveResult{*k.directive, std::nullopt};
        });
        auto c = new_context();
        c.control_plane_client = cp;
        HostHeaderChecker checker;
        DirectiveFetcher fetcher(caching::directive_cache(true));
        DestinationSetter setter;
        run(checker, c, k.message);
        run(fetcher, c, k.message);
        run(setter, c, k.message);
        cp->checkpoint();
        ASSERT_TRUE(k.message.request.has_value()) << c.error_message.value_or("");
        EXPECT_NE(sent.find("\"targetHost\":\"nep.test\""), std::string::npos) << sent;
        EXPECT_NE(sent.find("\"targetPort\":" + std::to_string(k.asked_port) + ","), std::string::npos) << sent;
        EXPECT_EQ(uri_text(*c.request_target.get(k.message.request->head)), k.destination);
        ASSERT_TRUE(c.destination.has_value());
        EXPECT_EQ(origin_text(*c.destination) + "/p", k.destination);
        EXPECT_EQ(c.directive != nullptr, k.directive.has_value());
    }
}

}  // namespace
}  // namespace velder::proxy
