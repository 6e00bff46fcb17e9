#include "controlplane/access_event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "json/json.hpp"

namespace velder::controlplane {
namespace {

AccessEvent minimal_event() {
    AccessEvent e;
    e.timestamp = "2000-01-01T00:00:00.123Z";
    e.event_type = "tcp.open";
    e.connection_id = "c0";
    e.event_id = "e0";
    e.client_address = net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 50000};
    e.proxy_port = 8000;
    return e;
}

TEST(AccessEventJson, AbsentPartsAreNullOrLeftOut) {
    EXPECT_EQ(access_event_text(minimal_event()),
              R"({"meta":{"action":"forward","connectionId":"c0","eventId":"e0","eventType":"tcp.open",)"
              R"("policyId":null,"severity":"Info","timestamp":"2000-01-01T00:00:00.123Z"},)"
              R"("network":{"clientWorkloadIP":"127.0.0.1","clientWorkloadPort":50000,"proxyPort":8000,)"
              R"("serverWorkloadHost":null,"serverWorkloadIP":null,"serverWorkloadPort":null,)"
              R"("transportProtocol":"TCP"},)"
              R"("outcome":{"result":"Passthrough"},"version":"1.0.0",)"
              R"("workload":{"client":null,"server":null}})");
}

TEST(AccessEventJson, EveryPartPresent) {
    AccessEvent e = minimal_event();
    e.event_type = "http.request";
    e.policy_id = "p1";
    e.identified_protocol = "HTTP";
    e.resource_set_id = "rs1";
    e.severity = EventSeverity::Warning;
    e.client_workload = EventWorkload{"cw", std::nullopt};
    e.server_workload = EventWorkload{"sw", "db"};
    e.client_address = net::SocketAddress{net::parse_ipv6_text("::1").value(), 1};
    e.server_workload_host = "db.example";
    e.server_address = net::SocketAddress{net::parse_ipv6_text("2001:DB8:0:0:0:0:0:1").value(), 5432};
    e.outcome_result = OutcomeResult::Modified;
    e.reason = "Unable to retrieve directive: \"x\"\n..";
    EXPECT_EQ(access_event_text(e),
              R"({"meta":{"action":"forward","connectionId":"c0","eventId":"e0","eventType":"http.request",)"
              R"("identifiedProtocol":"HTTP","policyId":"p1","resourceSetId":"rs1","severity":"Warning",)"
              R"("timestamp":"2000-01-01T00:00:00.123Z"},)"
              R"("network":{"clientWorkloadIP":"::1","clientWorkloadPort":1,"proxyPort":8000,)"
              R"("serverWorkloadHost":"db.example","serverWorkloadIP":"2001:db8::1","serverWorkloadPort":5432,)"
              R"("transportProtocol":"TCP"},)"
              R"("outcome":{"reason":"Unable to retrieve directive: \"x\"\n..","result":"Modified"},)"
              R"("version":"1.0.0","workload":{"client":{"id":"cw","name":null},"server":{"id":"sw","name":"db"}}})");
}

TEST(AccessEventJson, HostWithoutServerAddressAndErrorResult) {
    AccessEvent e = minimal_event();
    e.server_workload_host = "h";
    e.outcome_result = OutcomeResult::Error;
    e.severity = EventSeverity::Error;
    json::Value v = serialize_access_event(e);
    const json::Value& n = *v.find("network");
    EXPECT_EQ(n.find("serverWorkloadHost")->as_string(), "h");
    EXPECT_TRUE(n.find("serverWorkloadIP")->is_null());
    EXPECT_TRUE(n.find("serverWorkloadPort")->is_null());
    EXPECT_EQ(json::to_text(*v.find("outcome")), R"({"result":"Error"})");
    EXPECT_EQ(v.find("meta")->find("severity")->as_string(), "Error");
}

// An event built from bytes a workload or the system chose (a CONNECT
// host, an error text, a header in the application details) is still
// UTF-8: each ill-formed part reads U+FFFD, and the event reads back
// rather than throwing where it is serialized.
TEST(AccessEventJson, BytesThatAreNotUtf8AreReplaced) {
    const std::string r = "\xEF\xBF\xBD";
    AccessEvent e = minimal_event();
    e.server_workload_host = "h\xFF:443";
    e.reason = "bad \xC3";
    json::Value::Object http;
    http["x\x80"] = json::Value("v\xE2\x82");
    json::Value::Object application;
    application["http"] = json::Value(std::move(http));
    json::Value::Object extra;
    extra["application"] = json::Value(std::move(application));
    e.extra_entries = {json::Value(std::move(extra))};

    const std::string text = access_event_text(e);
    EXPECT_NE(text.find("\"serverWorkloadHost\":\"h" + r + ":443\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"reason\":\"bad " + r + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("{\"x" + r + "\":\"v" + r + "\"}"), std::string::npos) << text;
    const json::Value v = serialize_access_event(e);
    EXPECT_EQ(v.find("network")->find("serverWorkloadHost")->as_string(), "h" + r + ":443");
}

TEST(AccessEventJson, ExtraObjectsMergeIntoTheTopLevelAndReplaceKeys) {
    AccessEvent base = minimal_event();
    const std::string plain = access_event_text(base);

    AccessEvent only_null = minimal_event();
    only_null.extra_entries = {json::Value()};
    EXPECT_EQ(access_event_text(only_null), plain);

    AccessEvent e = minimal_event();
    e.extra_entries = {
        json::Value(json::Value::Array{json::Value("ignored")}),
        json::Value(json::Value::Object{{"http", json::Value(json::Value::Object{{"method", "GET"}})},
                                        {"zz", 1}}),
        json::Value("ignored too"),
        json::Value(json::Value::Object{{"meta", "replaced"}, {"zz", 2}}),
    };
    const std::string text = access_event_text(e);
    EXPECT_EQ(text.rfind(R"({"http":{"method":"GET"},"meta":"replaced","network":{)", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(R"("version":"1.0.0","workload":{"client":null,"server":null},"zz":2})")) << text;
}

// Written entries merge as extra objects do, after them: they replace extras
// and built-in entries of the same key and sort in among the rest.
TEST(AccessEventJson, WrittenEntriesMergeAfterTheExtraObjects) {
    AccessEvent e = minimal_event();
    e.extra_entries = {json::Value(json::Value::Object{{"application", "from the tree"}, {"zz", 1}})};
    e.written_entries = {{"application", R"({"http":{"headers":[]}})"}, {"a", "[1,2]"}, {"outcome", "null"},
                         {"zzz", "{}"}};
    const std::string text = access_event_text(e);
    EXPECT_EQ(text.rfind(R"({"a":[1,2],"application":{"http":{"headers":[]}},"meta":{)", 0), 0u) << text;
    EXPECT_NE(text.find(R"(,"outcome":null,"version":"1.0.0",)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("zz":1,"zzz":{}})")) << text;
    EXPECT_EQ(json::to_text(serialize_access_event(e)), text);
}

// The queue keeps texts by the thousand: each holds its own bytes, not a
// buffer sized for a larger event.
TEST(AccessEventJson, TextBufferIsSizedToTheText) {
    AccessEvent e = minimal_event();
    for (const std::size_t size : {std::size_t{0}, std::size_t{300}, std::size_t{5000}}) {
        e.written_entries = {{"application", json::to_text(json::Value(std::string(size, 'x')))}};
        const std::string text = access_event_text(e);
        EXPECT_EQ(text.capacity(), text.size()) << size;
    }
}

// Every optional part present, extras replacing and adding top-level keys
// (the last extra wins), nested extras of each kind, and every escape.
TEST(AccessEventJson, FullHttpEventTextIsExact) {
    AccessEvent e = minimal_event();
    e.event_type = "http.response";
    e.connection_id = "c\"1\\";
    e.event_id = "e\x01\x1f";
    e.policy_id = "p\xc3\xa9/\x7f";
    e.identified_protocol = "HTTP";
    e.resource_set_id = "rs\n1";
    e.severity = EventSeverity::Error;
    e.client_workload = EventWorkload{std::nullopt, "cw\t"};
    e.server_workload = EventWorkload{"sw", std::nullopt};
    e.client_address = net::SocketAddress{net::Ipv4Address{10, 1, 2, 3}, 65535};
    e.server_workload_host = "api.example.com:8443";
    e.server_address = net::SocketAddress{net::Ipv4Address{93, 184, 216, 34}, 0};
    e.proxy_port = 3110;
    e.outcome_result = OutcomeResult::Error;
    e.reason = "bad\r\x08\x0c";
    json::Value::Object http{{"headers", json::Value::Array{json::Value::Object{{"set-cookie", "***REDACTED***"}},
                                                            json::Value::Object{{"x", "a\"b"}}}},
                             {"httpResponseCode", json::Value(502u)},
                             {"httpVersion", "HTTP/1.1"},
                             {"empty", json::Value::Object{}},
                             {"list", json::Value::Array{}},
                             {"flags", json::Value::Array{true, false, nullptr, json::Value(-1.5)}}};
    e.extra_entries.push_back(json::Value::Object{{"application", json::Value::Object{{"http", http}}}});
    e.extra_entries.push_back(json::Value::Object{{"network", "swapped"}, {"aaa", 1}, {"zzz", json::Value()}});
    e.extra_entries.push_back(json::Value::Object{{"aaa", 2}});

    const std::string expected =
        R"({"aaa":2,"application":{"http":{"empty":{},"flags":[true,false,null,-1.5],)"
        R"("headers":[{"set-cookie":"***REDACTED***"},{"x":"a\"b"}],"httpResponseCode":502,)"
        R"("httpVersion":"HTTP/1.1","list":[]}},)"
        R"("meta":{"action":"forward","connectionId":"c\"1\\","eventId":"e\u0001\u001f",)"
        R"("eventType":"http.response","identifiedProtocol":"HTTP","policyId":"p)"
        "\xc3\xa9/\x7f"
        R"(","resourceSetId":"rs\n1","severity":"Error","timestamp":"2000-01-01T00:00:00.123Z"},)"
        R"("network":"swapped","outcome":{"reason":"bad\r\b\f","result":"Error"},"version":"1.0.0",)"
        R"("workload":{"client":{"id":null,"name":"cw\t"},"server":{"id":"sw","name":null}},"zzz":null})";
    EXPECT_EQ(access_event_text(e), expected);
    EXPECT_EQ(json::to_text(serialize_access_event(e)), expected);
}

// Addresses and ports are written digit by digit: every octet and port
// width, IPv4 and IPv6.
TEST(AccessEventJson, AddressesAndPortsInEveryWidth) {
    struct Case {
        net::SocketAddress address;
        const char* ip;
        const char* port;
    };
    const Case cases[] = {
        {{net::Ipv4Address{0, 0, 0, 0}, 0}, "0.0.0.0", "0"},
        {{net::Ipv4Address{9, 10, 99, 100}, 9}, "9.10.99.100", "9"},
        {{net::Ipv4Address{199, 200, 249, 250}, 10}, "199.200.249.250", "10"},
        {{net::Ipv4Address{255, 1, 20, 7}, 999}, "255.1.20.7", "999"},
        {{net::Ipv4Address{127, 0, 0, 1}, 1000}, "127.0.0.1", "1000"},
        {{net::Ipv4Address{10, 0, 5, 255}, 10000}, "10.0.5.255", "10000"},
        {{net::Ipv4Address{255, 255, 255, 255}, 65535}, "255.255.255.255", "65535"},
        {{net::parse_ipv6_text("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").value(), 443},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "443"},
        {{net::parse_ipv6_text("::ffff:10.0.0.1").value(), 80}, "::ffff:10.0.0.1", "80"},
    };
    for (const auto& c : cases) {
        AccessEvent e = minimal_event();
        e.client_address = c.address;
        e.server_address = c.address;
        e.proxy_port = c.address.port;
        const std::string text = access_event_text(e);
        const std::string ip = std::string("\"") + c.ip + "\"";
        EXPECT_NE(text.find(R"("network":{"clientWorkloadIP":)" + ip + R"(,"clientWorkloadPort":)" + c.port +
                            R"(,"proxyPort":)" + c.port + R"(,"serverWorkloadHost":null,"serverWorkloadIP":)" + ip +
                            R"(,"serverWorkloadPort":)" + c.port + R"(,"transportProtocol":"TCP"})"),
                  std::string::npos)
            << text;
    }
}

TEST(EventWorkloadJson, ReadsBackWhatItWrites) {
    for (const EventWorkload& w : {EventWorkload{}, EventWorkload{"i", std::nullopt}, EventWorkload{"i", "n"}}) {
        auto text = json::to_text(w);
        auto back = json::from_text<EventWorkload>(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, w);
    }
    EXPECT_EQ(json::to_text(EventWorkload{}), R"({"id":null,"name":null})");
}

TEST(EventTimestamp, UtcWithExactlyThreeFractionalDigits) {
    using namespace std::chrono;
    const sys_days y2k = year{2000} / January / 1;
    struct Case {
        system_clock::time_point t;
        const char* text;
    };
    const Case cases[] = {
        {y2k, "2000-01-01T00:00:00.000Z"},
        {y2k + milliseconds(123) + microseconds(999), "2000-01-01T00:00:00.123Z"},
        {sys_days{year{2024} / December / 31} + hours(23) + minutes(59) + seconds(59) + milliseconds(7),
         "2024-12-31T23:59:59.007Z"},
        {system_clock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_event_timestamp(c.t), c.text);
}

// A thread reuses the date and time of the second it formatted last: a
// new second, an earlier one and the same second of another day must each
// read as their own.
TEST(EventTimestamp, EachTimeInTurnAcrossSecondsAndDays) {
    using namespace std::chrono;
    const sys_days y2k = year{2000} / January / 1;
    const sys_days last_day = year{2024} / December / 31;
    const auto second_before_2025 = last_day + hours(23) + minutes(59) + seconds(59);
    struct Case {
        system_clock::time_point t;
        const char* text;
    };
    const Case in_turn[] = {
        {second_before_2025 + milliseconds(7), "2024-12-31T23:59:59.007Z"},
        {second_before_2025 + milliseconds(999) + microseconds(999), "2024-12-31T23:59:59.999Z"},
        {second_before_2025 + seconds(1), "2025-01-01T00:00:00.000Z"},
        {second_before_2025 + milliseconds(500), "2024-12-31T23:59:59.500Z"},
        {second_before_2025 - days(1) + milliseconds(500), "2024-12-30T23:59:59.500Z"},
        {second_before_2025 + milliseconds(40), "2024-12-31T23:59:59.040Z"},
        {system_clock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {system_clock::time_point{} - milliseconds(1000), "1969-12-31T23:59:59.000Z"},
        {y2k + milliseconds(5), "2000-01-01T00:00:00.005Z"},
        {y2k + milliseconds(60), "2000-01-01T00:00:00.060Z"},
    };
    for (const auto& c : in_turn) {
        EXPECT_EQ(event_timestamp_text(c.t).view(), std::string_view(c.text));
        EXPECT_EQ(format_event_timestamp(c.t), c.text);
    }
}

}  // namespace
}  // namespace velder::controlplane
