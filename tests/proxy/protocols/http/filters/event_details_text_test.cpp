// The HTTP events' "application" details are written straight to text; the
// control plane must see the same bytes as from the JSON tree they were once
// built as (headers in order, escaping, redaction, invalid bytes).
#include <gtest/gtest.h>

#include <functional>

#include "filter_test_support.hpp"
#include "json/json.hpp"
#include "proxy/connections/base_context_test_support.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/event_builder.hpp"
#include "proxy/protocols/http/filters/header_redaction.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

// The tree the details were built as: {"application":{protocol:{...}}}.
json::Value headers_tree(const std::vector<ContextHeader>& headers) {
    json::Value::Array out;
    for (const auto& [name, value] : headers) out.emplace_back(json::Value::Object{{name, json::Value(value)}});
    return out;
}

json::Value wrapped(std::string_view protocol, json::Value::Object fields) {
    json::Value::Object by_protocol;
    by_protocol.emplace(std::string(protocol), std::move(fields));
    return json::Value::Object{{"application", json::Value(std::move(by_protocol))}};
}

json::Value request_tree(const HttpFilterContext& c) {
    return wrapped(connection_protocol_text(c.protocol), {{"headers", headers_tree(c.headers)},
                                                          {"httpMethod", json::Value(c.method)},
                                                          {"httpVersion", json::Value(c.version)},
                                                          {"uri", json::Value(c.uri)}});
}

json::Value response_tree(const HttpFilterContext& c, const http::Response& r) {
    std::vector<ContextHeader> headers;
    for (const http::Header* h : fields_grouped_by_name(r.head.headers)) headers.push_back(header_pair_as_text(*h));
    return wrapped(connection_protocol_text(c.protocol),
                   {{"headers", headers_tree(redact_set_cookie(headers))},
                    {"httpResponseCode", json::Value(static_cast<unsigned>(r.head.status))},
                    {"httpVersion", json::Value(http_version_text(r.head.version))}});
}

// The same event with the tree in place of the written details.
std::string tree_text(controlplane::AccessEvent e, json::Value tree) {
    e.written_entries.clear();
    e.extra_entries = {std::move(tree)};
    return controlplane::access_event_text(e);
}

// Odd but possible header lists: empty, mixed case and repeated names,
// escapes, bytes that are not UTF-8 or not visible ASCII, redacted names.
const std::vector<http::HeaderList>& header_lists() {
    static const std::vector<http::HeaderList> lists{
        {},
        {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}, {"Content-Length", "0"}, {"X-A", "3"}},
        {{"Set-Cookie", "a=1"}, {"SET-COOKIE", "b=\x80"}, {"Set-Cookie2", "c=3"}, {"X-Tab", "a\tb"}},
        {{"X-Quote", "a\"b\\c/d"}, {"X-Ctl", "a\x01z"}, {"X-Del", "a\x7fz"}, {"X-Utf8", "caf\xc3\xa9"}},
        {{"X-Bad\"Name\\", "v"}, {"X-\xff\xfe", "v"}, {"X-Empty", ""}, {"X-Ctl\n", "v"}},
        {{"X-Edges-@[`{AZaz-Of-The-LETTERS", "v"}, {"A", "1"}, {"ABCDEF", "2"}, {"ABCDEFG", "3"}},
    };
    return lists;
}

HttpFilterContext event_context(ConnectionProtocol protocol) {
    auto c = test::new_context();
    c.protocol = protocol;
    c.directive = std::make_shared<const directive::VelderDirective>(test::sample_directive());
    c.target_authority = "api.example:8443";
    c.timestamp = "2000-01-01T00:00:00.000Z";
    return c;
}

// The builder writes each event's text straight from the context; it must
// be the record's text byte for byte (with the id, and for a response the
// time, that the text was written with).
void expect_record_text(const std::string& text, controlplane::AccessEvent record) {
    const auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    record.event_id = value->find("meta")->find("eventId")->as_string();
    record.timestamp = value->find("meta")->find("timestamp")->as_string();
    EXPECT_EQ(text, controlplane::access_event_text(record));
}

TEST(EventDetailsText, RequestDetailsAreTheTreesBytes) {
    auto c = event_context(ConnectionProtocol::Http);
    c.method = "PATCH";
    c.version = "HTTP/1.0";
    c.uri = "http://h\xc3\xa9/p?q=\"x\"&r=\\\x01\xff";
    for (const auto& list : header_lists()) {
        // The context's headers as any producer may have left them: not
        // lower-cased, not checked.
        c.headers.clear();
        for (const auto& h : list) c.headers.emplace_back(h.name, h.value);
        const auto event = build_request_event(c);
        ASSERT_EQ(event.written_entries.size(), 1u);
        EXPECT_TRUE(event.extra_entries.empty());
        EXPECT_EQ(controlplane::access_event_text(event), tree_text(event, request_tree(c)));
        expect_record_text(request_event_text(c), event);
    }
}

TEST(EventDetailsText, ResponseDetailsAreTheTreesBytes) {
    for (const auto protocol : {ConnectionProtocol::Http, ConnectionProtocol::Unspecified}) {
        auto c = event_context(protocol);
        for (const auto& list : header_lists()) {
            for (const auto& [status, version] : {std::pair<std::uint16_t, http::Version>{200, 11},
                                                  {101, 10}, {599, 20}, {0, 9}}) {
                http::Response r;
                r.head.status = status;
                r.head.version = version;
                r.head.headers = list;
                const auto event = build_response_event(c, r);
                EXPECT_EQ(controlplane::access_event_text(event), tree_text(event, response_tree(c, r)));
                EXPECT_TRUE(json::parse(controlplane::access_event_text(event)));
                expect_record_text(response_event_text(c, r), event);
            }
        }
    }
}

// Every part the context gives the event, present or absent, plain or in
// need of escapes; IPv4 and IPv6 addresses.
TEST(EventDetailsText, EventTextsAreTheRecordsTexts) {
    const auto with_directive = [](HttpFilterContext& c, bool error, bool client, bool resource_set) {
        auto d = test::sample_directive();
        if (error) d.error = directive::ErrorMessage{"directive says \"no\"", directive::EventSeverity::Error};
        if (!client) d.client_workload.reset();
        if (client) d.client_workload->name.reset();
        if (!resource_set) d.resource_set_id.reset();
        d.server_workload.name = "srv\xff";
        c.directive = std::make_shared<const directive::VelderDirective>(std::move(d));
    };
    const std::vector<std::function<void(HttpFilterContext&)>> variants{
        [](HttpFilterContext&) {},
        [](HttpFilterContext& c) { c.directive.reset(); },
        [&](HttpFilterContext& c) { with_directive(c, true, false, false); },
        [&](HttpFilterContext& c) { with_directive(c, false, true, true); },
        [](HttpFilterContext& c) {
            c.target_authority.reset();
            c.error_detail = "detail\n";
            c.result = controlplane::OutcomeResult::Error;
            c.severity = directive::EventSeverity::Warning;
        },
        [](HttpFilterContext& c) {
            c.error_message = "message \x01";
            c.error_detail = "not this";
            c.result = controlplane::OutcomeResult::Modified;
            c.client_addr = *net::parse_socket_address("[2001:db8::1]:1");
            c.server_workload_addr = *net::parse_socket_address("255.255.255.255:65535");
        },
        [](HttpFilterContext& c) {
            c.client_addr = *net::parse_socket_address("0.0.0.0:0");
            c.server_workload_addr = *net::parse_socket_address("[::ffff:10.0.0.1]:443");
            c.connection_id = "conn \"\\";
            c.proxy_port = 65535;
        },
    };
    for (std::size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(i);
        auto c = event_context(ConnectionProtocol::Http);
        c.method = "GET";
        c.version = "HTTP/1.1";
        c.headers = {{"host", "api.example"}};
        variants[i](c);
        expect_record_text(request_event_text(c), build_request_event(c));
        http::Response r;
        r.head.status = 204;
        r.head.headers = {{"Server", "x"}};
        expect_record_text(response_event_text(c, r), build_response_event(c, r));
    }
}

// What a directive decides is written once per directive and reused: the
// events of requests under changing directives (more of them than are kept
// at a time, some coming back, none at all, one sharing another's owner)
// each carry their own directive's parts.
TEST(EventDetailsText, EventTextsFollowTheirDirectiveFromEventToEvent) {
    std::vector<std::shared_ptr<const directive::VelderDirective>> directives;
    for (int i = 0; i < 6; ++i) {
        auto d = test::sample_directive();
        d.id = "policy-" + std::to_string(i);
        if (i % 2 == 1) d.client_workload.reset();
        if (i % 3 == 0) d.resource_set_id = "rs \"" + std::to_string(i) + "\"";
        d.server_workload.name = "server-" + std::to_string(i);
        directives.push_back(std::make_shared<const directive::VelderDirective>(std::move(d)));
    }
    // The same owner as the first, another directive.
    auto other = std::make_shared<directive::VelderDirective>(test::sample_directive());
    other->id = "aliased";
    directives.push_back(std::shared_ptr<const directive::VelderDirective>(directives[0], other.get()));
    directives.push_back(nullptr);

    auto c = event_context(ConnectionProtocol::Http);
    c.method = "GET";
    c.version = "HTTP/1.1";
    http::Response r;
    r.head.status = 200;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < directives.size(); ++i) {
            SCOPED_TRACE(i);
            c.directive = directives[(i * (round + 1)) % directives.size()];
            expect_record_text(request_event_text(c), build_request_event(c));
            expect_record_text(response_event_text(c, r), build_response_event(c, r));
        }
    }
}

// Of the built-in parts, all but the connection id, the client's address,
// the event id and the time are written once and reused while the events
// they are written for agree in them: each event whose context differs from
// the one before in one of them, or only in those four, or goes back to an
// earlier state, carries its own.
TEST(EventDetailsText, EventTextsFollowTheirContextFromEventToEvent) {
    const auto second_directive = [] {
        auto d = test::sample_directive();
        d.id = "second";
        d.server_workload.name = "other";
        return std::make_shared<const directive::VelderDirective>(std::move(d));
    }();
    const std::vector<std::function<void(HttpFilterContext&)>> steps{
        [](HttpFilterContext&) {},
        [](HttpFilterContext& c) { c.connection_id = "another connection"; },
        [](HttpFilterContext& c) { c.client_addr = *net::parse_socket_address("10.1.2.3:40000"); },
        [](HttpFilterContext& c) { c.client_addr = *net::parse_socket_address("[2001:db8::7]:1"); },
        [](HttpFilterContext& c) { c.proxy_port = 3129; },
        [](HttpFilterContext& c) { c.target_authority = "api.example:9443"; },
        [](HttpFilterContext& c) { c.target_authority.reset(); },
        [](HttpFilterContext& c) { c.server_workload_addr = *net::parse_socket_address("192.0.2.1:443"); },
        [](HttpFilterContext& c) { c.server_workload_addr = *net::parse_socket_address("192.0.2.1:444"); },
        [](HttpFilterContext& c) { c.server_workload_addr.reset(); },
        [](HttpFilterContext& c) { c.result = controlplane::OutcomeResult::Modified; },
        [](HttpFilterContext& c) { c.severity = directive::EventSeverity::Warning; },
        [](HttpFilterContext& c) { c.error_detail = "detail"; },
        [](HttpFilterContext& c) { c.error_detail = "detail 2"; },
        [](HttpFilterContext& c) { c.error_message = "message"; },
        [](HttpFilterContext& c) { c.error_message.reset(), c.error_detail.reset(); },
        [&](HttpFilterContext& c) { c.directive = second_directive; },
        [](HttpFilterContext& c) { c.directive.reset(); },
        [](HttpFilterContext& c) { c.protocol = ConnectionProtocol::Redis; },
    };
    http::Response r;
    r.head.status = 200;
    r.head.headers = {{"Server", "x"}};
    const auto check = [&](const HttpFilterContext& c) {
        expect_record_text(request_event_text(c), build_request_event(c));
        expect_record_text(response_event_text(c, r), build_response_event(c, r));
        expect_record_text(response_event_text(c, r), build_response_event(c, r));
    };
    auto c = event_context(ConnectionProtocol::Http);
    c.method = "GET";
    c.version = "HTTP/1.1";
    std::vector<HttpFilterContext> states;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i](c);
        states.push_back(c);
        check(c);
    }
    // Back through the earlier states, then every other one.
    for (std::size_t i = states.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        check(states[i]);
    }
    for (std::size_t i = 0; i < states.size(); i += 2) {
        SCOPED_TRACE(i);
        check(states[i]);
    }
}

}  // namespace
}  // namespace velder::proxy
