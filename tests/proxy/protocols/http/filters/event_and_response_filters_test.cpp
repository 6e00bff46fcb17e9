// Access events, the grading of responses and the small filters around them.
#include <gtest/gtest.h>

#include <mutex>

#include "filter_test_support.hpp"
#include "json/json.hpp"
#include "logging/capture.hpp"
#include "metrics/proxy_metrics.hpp"
#include "metrics/registry.hpp"
#include "proxy/connections/base_context_test_support.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/protocols/http/body_codec.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/credential_injection_metrics.hpp"
#include "proxy/protocols/http/filters/error_builder_auth_error_response.hpp"
#include "proxy/protocols/http/filters/error_builder_for_error_response.hpp"
#include "proxy/protocols/http/filters/event_builder.hpp"
#include "proxy/protocols/http/filters/event_sender.hpp"
#include "proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"
#include "proxy/protocols/http/filters/server_workload_addr_settr.hpp"
#include "proxy/protocols/http/filters/unregister_agent_delay.hpp"
#include "runtime/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_event_queuing.hpp"
#include "testing/mock_get_server_workload_addr.hpp"
#include "testing/mock_unregistered_agent_handling.hpp"

namespace velder::proxy {
namespace {

using test::new_context;
using test::request_message;
using test::run;

http::Response response(std::uint16_t status, http::HeaderList headers = {}, std::string body = "") {
    http::Response r;
    r.head.status = status;
    r.head.headers = std::move(headers);
    r.body = http::Body::from(std::move(body));
    return r;
}

// The pending event's text, as JSON.
json::Value event_json(const std::string& text) { return *json::parse(text); }

// The queue double's texts, as JSON.
struct QueuedEvents {
    std::shared_ptr<testing::MockEventQueuing> queue = std::make_shared<testing::MockEventQueuing>();
    std::vector<json::Value> events;
    QueuedEvents() {
        queue->expect_queue_event().at_least(0).will([this](std::string text) { events.push_back(*json::parse(text)); });
    }
};

TEST(EventBuilder, RequestAndResponseEventsAsTheControlPlaneSeesThem) {
    auto c = new_context();
    c.directive = std::make_shared<const directive::VelderDirective>(test::sample_directive());
    c.target_authority = "api.example";
    auto m = request_message("POST", "http://api.example/v1?secret=1",
                             {{"Host", "api.example"}, {"Authorization", "Bearer t"}});
    ContextSetter setter;
    run(setter, c, m);
    EventBuilder builder;
    run(builder, c, m);
    ASSERT_TRUE(c.event.has_value());
    auto request_event = event_json(*c.event);
    EXPECT_EQ(request_event.find("meta")->find("eventType")->as_string(), "http.request");
    EXPECT_EQ(request_event.find("meta")->find("timestamp")->as_string(), c.timestamp);
    const json::Value* app = request_event.find("application")->find("http");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->find("httpMethod")->as_string(), "POST");
    EXPECT_EQ(app->find("httpVersion")->as_string(), "HTTP/1.1");
    EXPECT_EQ(app->find("uri")->as_string(), "http://api.example/v1");
    EXPECT_EQ(json::to_text(*app->find("headers")),
              R"([{"host":"api.example"},{"authorization":"***REDACTED***"}])");

    http::HeaderList headers{{"Set-Cookie", "a=1"}, {"Authorization", "kept"}, {"set-cookie", "b=2"},
                             {"X-Bin", "\x80"}};
    m = WorkloadMessage{std::nullopt, response(200, headers)};
    run(builder, c, m);
    auto response_event = event_json(*c.event);
    EXPECT_EQ(response_event.find("meta")->find("eventType")->as_string(), "http.response");
    app = response_event.find("application")->find("http");
    EXPECT_EQ(app->find("httpResponseCode")->number_text(), "200");
    EXPECT_EQ(json::to_text(*app->find("headers")),
              R"([{"set-cookie":"***REDACTED***"},{"set-cookie":"***REDACTED***"},{"authorization":"kept"},)"
              R"({"x-bin":"invalid ASCII"}])");
    EXPECT_FALSE(app->find("httpMethod"));

    // The chain's own answer is reported by the response chain, not here.
    c.response_ready = true;
    run(builder, c, m);
    EXPECT_FALSE(c.event.has_value());
}

// While the queue the events go to is full, they are not built at all: the
// queue counts them as refused (its boundary line tells how many), and
// building resumes once it has room.
TEST(EventBuilder, BuildsNothingWhileItsQueueIsFullAndCountsTheRefusals) {
    logging::CapturedLines log(logging::Level::error);
    auto queue = std::make_shared<EventQueue>(0);
    auto c = new_context();
    auto m = request_message("GET", "http://api.example/", {{"Host", "api.example"}});
    ContextSetter setter;
    run(setter, c, m);
    EventBuilder builder(queue);
    run(builder, c, m);
    ASSERT_TRUE(c.event.has_value()) << "an empty queue takes the event";
    testing::block_on(queue->queue_event(*c.event));

    run(builder, c, m);  // over the maximum of 0 now
    EXPECT_FALSE(c.event.has_value());
    auto r = WorkloadMessage{std::nullopt, response(200)};
    run(builder, c, r);
    EXPECT_FALSE(c.event.has_value());
    EXPECT_TRUE(log.has_message("Reached event queue memory boundary of 0; 1 events refused since the last such line"));

    {
        auto locked = queue->lock_now();
        locked.texts().clear();  // the reporting task took it
    }
    run(builder, c, r);
    EXPECT_TRUE(c.event.has_value());
}

TEST(EventSender, QueuesThePendingEventAndLeavesIt) {
    QueuedEvents q;
    auto c = new_context();
    EventSender sender(q.queue);
    WorkloadMessage m;
    run(sender, c, m);
    EXPECT_TRUE(q.events.empty());

    c.event = request_event_text(c);
    run(sender, c, m);
    ASSERT_EQ(q.events.size(), 1u);
    EXPECT_EQ(q.events[0], event_json(*c.event));
    EXPECT_TRUE(c.event.has_value());
}

// The chain's fast path: a queue that never waits takes the event without a
// coroutine, as queue_event would (a full queue counts it refused); one that
// may wait leaves everything to filter().
TEST(EventSender, QueuesAtOnceWhereTheQueueNeverWaits) {
    logging::CapturedLines log(logging::Level::error);
    auto queue = std::make_shared<EventQueue>(1);
    auto c = new_context();
    c.event = request_event_text(c);
    EventSender sender(queue);
    WorkloadMessage m;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sender.filter_now(c, m), HttpFilter::Now::done);
    {
        auto locked = queue->lock_now();
        ASSERT_EQ(locked.texts().size(), 2u) << "one over the maximum of 1, then refused";
        for (const std::string_view text : locked.texts()) EXPECT_EQ(text, *c.event);
    }
    EXPECT_TRUE(c.event.has_value());
    EXPECT_TRUE(log.has_message("Reached event queue memory boundary of 1; 1 events refused since the last such line"));

    QueuedEvents q;
    EventSender waiting(q.queue);
    EXPECT_EQ(waiting.filter_now(c, m), HttpFilter::Now::must_wait);
    EXPECT_TRUE(q.events.empty());
    c.event.reset();
    EXPECT_EQ(waiting.filter_now(c, m), HttpFilter::Now::done);
    EXPECT_TRUE(q.events.empty());
}

// Whole chains without Host: the workload gets 400 and the control plane one
// event, the response's, graded Error; registration delay and the count
// happen all the same.
TEST(HttpFilterChainsRun, MissingHostGivesOneErrorResponseEvent) {
    runtime::Runtime rt{{.worker_threads = 1}};
    QueuedEvents q;
    auto delay = std::make_shared<testing::MockUnregisteredAgentHandling>();
    delay->expect_delay_if_unregistered().once().returns();
    auto chains = build_http_filter_chains(8000, *net::parse_socket_address("10.1.2.3:40000"), std::nullopt, nullptr,
                                           q.queue, ConnectionProtocol::Http, delay, "conn-1", std::nullopt,
                                           caching::directive_cache(true), ProxyMode::Explicit);
    auto m = request_message("GET", "/", {});
    runtime::block_on(rt, process_request(chains, m));
    runtime::block_on(rt, process_response(chains, m));
    delay->checkpoint();
    ASSERT_TRUE(m.response.has_value());
    EXPECT_EQ(m.response->head.status, 400);
    ASSERT_EQ(q.events.size(), 1u);
    EXPECT_EQ(q.events[0].find("meta")->find("eventType")->as_string(), "http.response");
    EXPECT_EQ(q.events[0].find("meta")->find("severity")->as_string(), "Error");
    EXPECT_EQ(q.events[0].find("application")->find("http")->find("httpResponseCode")->number_text(), "400");
}

TEST(ErrorBuilderForErrorResponse, GradesClientAndServerErrors) {
    for (std::uint16_t status : {200, 399, 400, 404, 500, 599, 600}) {
        auto c = new_context();
        WorkloadMessage m{std::nullopt, response(status)};
        ErrorBuilderForErrorResponse grader;
        run(grader, c, m);
        const bool error = status >= 400 && status <= 599;
        EXPECT_EQ(c.severity, error ? directive::EventSeverity::Error : directive::EventSeverity::Info) << status;
        EXPECT_FALSE(c.error_message.has_value());
    }
}

std::string login_uri() { return "https://acct.snowflakecomputing.com/session/v1/login-request"; }

TEST(ErrorBuilderAuthErrorResponse, ReadsAFailedSnowflakeLoginAndPassesTheBodyOn) {
    const std::string failure = R"({"success":false,"message":"Incorrect username or password"})";
    struct Case {
        const char* name;
        ConnectionProtocol protocol;
        std::string uri;
        const char* coding;  // or empty
        std::string body;
        std::optional<std::string> detail;
        const char* logged;  // or empty
    } cases[] = {
        {"failed login", ConnectionProtocol::Snowflake, login_uri(), "", failure, "Incorrect username or password", ""},
        {"gzip", ConnectionProtocol::Snowflake, login_uri(), "gzip", GzipCodec().encode(failure),
         "Incorrect username or password", ""},
        {"success", ConnectionProtocol::Snowflake, login_uri(), "", R"({"success":true})", std::nullopt, ""},
        {"no message", ConnectionProtocol::Snowflake, login_uri(), "", R"({"success":false})", std::nullopt, ""},
        {"null message", ConnectionProtocol::Snowflake, login_uri(), "", R"({"success":false,"message":null})",
         std::nullopt, ""},
        {"string success", ConnectionProtocol::Snowflake, login_uri(), "", R"({"success":"false"})", std::nullopt,
         "Auth response didn't contain proper success key."},
        {"array", ConnectionProtocol::Snowflake, login_uri(), "", "[]", std::nullopt, "Response body is not json object"},
        {"unsupported coding", ConnectionProtocol::Snowflake, login_uri(), "br", failure, std::nullopt,
         "unsupported content encoding for: br"},
        {"not http snowflake", ConnectionProtocol::Http, login_uri(), "", failure, std::nullopt, ""},
        {"longer path", ConnectionProtocol::Snowflake, login_uri() + "/x", "", failure, std::nullopt, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        logging::CapturedLines log;
        auto c = new_context();
        c.protocol = k.protocol;
        c.uri = k.uri;
        http::HeaderList headers;
        if (*k.coding) headers.append("Content-Encoding", k.coding);
        WorkloadMessage m{std::nullopt, response(200, headers, k.body)};
        ErrorBuilderAuthErrorResponse check;
        run(check, c, m);
        EXPECT_EQ(c.error_detail, k.detail);
        EXPECT_EQ(c.severity, k.detail ? directive::EventSeverity::Error : directive::EventSeverity::Info);
        if (*k.logged) EXPECT_TRUE(log.has_message(k.logged));
        auto body = testing::block_on(m.response->body.read_all(std::nullopt));
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, k.body);
    }
    // An empty body fails at the JSON reader's end of input.
    logging::CapturedLines log;
    auto c = new_context();
    c.protocol = ConnectionProtocol::Snowflake;
    c.uri = login_uri();
    WorkloadMessage m{std::nullopt, response(200)};
    ErrorBuilderAuthErrorResponse check;
    run(check, c, m);
    EXPECT_TRUE(log.contains("ERROR korvel_proxy::protocols::snowflake::filters::error_builder_for_auth_error_response"));
    EXPECT_EQ(c.severity, directive::EventSeverity::Info);
}

TEST(BodyCodec, DecodesByTheContentEncodingValue) {
    const std::string text = R"({"a":1})";
    for (const char* coding : {"gzip", "x-gzip", "deflate"}) {
        std::string buffer = codec_for_content_encoding(coding)->encode(text);
        ASSERT_TRUE(decode_content_encoding(http::HeaderList{{"content-encoding", coding}}, buffer)) << coding;
        EXPECT_EQ(buffer, text) << coding;
    }
    std::string plain = text;
    EXPECT_TRUE(decode_content_encoding({}, plain));
    EXPECT_EQ(plain, text);

    for (const char* coding : {"GZIP", "identity", "gzip, deflate", "caf\xc3"}) {
        std::string buffer = text;
        auto r = decode_content_encoding(http::HeaderList{{"Content-Encoding", coding}}, buffer);
        ASSERT_FALSE(r) << coding;
        EXPECT_TRUE(r.error().starts_with("unsupported content encoding for: ")) << coding;
        EXPECT_EQ(buffer, text);
    }
    EXPECT_EQ(GzipCodec().decode("not gzip").error(), "incorrect header check");
    EXPECT_FALSE(DeflateCodec().decode("\xff\xff\xff"));
    // Deflate in the zlib format, its check value included.
    const std::string wrapped = DeflateCodec(kMaxDecodedBodySize, true).encode(text);
    EXPECT_EQ(wrapped.substr(0, 2), "\x78\x9c");
    EXPECT_EQ(*DeflateCodec().decode(wrapped), text);
    std::string damaged = wrapped;
    damaged.back() ^= 1;
    EXPECT_FALSE(DeflateCodec().decode(damaged));
    const std::string packed = GzipCodec().encode(text);
    EXPECT_FALSE(GzipCodec().decode(packed.substr(0, packed.size() - 4)));
    EXPECT_EQ(*GzipCodec().decode(packed + packed), text + text);
    // A small body cannot grow without bound.
    const std::string bomb = GzipCodec().encode(std::string(100'001, 'a'));
    EXPECT_LT(bomb.size(), 1000u);
    EXPECT_TRUE(GzipCodec(100'001).decode(bomb));
    auto r = GzipCodec(100'000).decode(bomb);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("larger than"), std::string::npos);
}

std::string exposition(const metrics::ProxyMetrics& m) {
    std::string out;
    EXPECT_TRUE(metrics::encode(metrics::registry_of(m), out).has_value());
    return out;
}

TEST(MetricsFilters, CountIncomingRequestsOnceAndInjectionsBySuccess) {
    auto m = metrics::new_proxy_metrics();
    WorkloadMessage none;
    {
        ExplicitSteeringMetricsHandler counter(m);
        auto c = new_context();
        c.directive = std::make_shared<const directive::VelderDirective>(test::sample_directive());
        run(counter, c, none);
        run(counter, c, none);
        auto transparent = new_context();
        transparent.proxy_mode = ProxyMode::Transparent;
        logging::CapturedLines log;
        ExplicitSteeringMetricsHandler skipped(m);
        run(skipped, transparent, none);
        EXPECT_TRUE(log.has_message("Skipping filter, because the traffic came via the transparent proxy port."));
    }
    for (std::vector<bool> results : {std::vector<bool>{}, {true, true}, {true, false}, {false}}) {
        CredentialInjectionMetrics counter(m);
        auto c = new_context();
        c.injection_results = results;
        run(counter, c, none);
    }
    const std::string text = exposition(m);
    const auto d = test::sample_directive();
    const std::string incoming = "korvel_velder_incoming_connections_total{application_protocol=\"http\",resource_set_id=\"" +
                                 d.resource_set_id.value_or("") + "\",client_workload_id=\"" + d.client_workload->id.value_or("") +
                                 "\",server_workload_id=\"" + d.server_workload.id.value_or("") + "\"} 1";
    EXPECT_NE(text.find(incoming), std::string::npos) << text;
    EXPECT_NE(text.find(R"(korvel_velder_credential_injections_total{application_protocol="http",success="success"} 1)"),
              std::string::npos);
    EXPECT_NE(text.find(R"(korvel_velder_credential_injections_total{application_protocol="http",success="failure"} 2)"),
              std::string::npos);

    // Another set of metrics, another protocol: each count goes where its
    // own labels are, however the one before was counted on this thread.
    auto other = metrics::new_proxy_metrics();
    for (const auto protocol : {ConnectionProtocol::Http, ConnectionProtocol::Unspecified, ConnectionProtocol::Http}) {
        CredentialInjectionMetrics counter(other);
        auto c = new_context();
        c.protocol = protocol;
        c.injection_results = {true};
        run(counter, c, none);
    }
    const std::string other_text = exposition(other);
    EXPECT_NE(other_text.find(
                  R"(korvel_velder_credential_injections_total{application_protocol="http",success="success"} 2)"),
              std::string::npos)
        << other_text;
    EXPECT_NE(
        other_text.find(
            R"(korvel_velder_credential_injections_total{application_protocol="unspecified",success="success"} 1)"),
        std::string::npos)
        << other_text;
    EXPECT_EQ(exposition(m), text);
}

// One handler serves every request of a connection: each request (context)
// is counted once, however often the handler runs for it.
TEST(MetricsFilters, SharedIncomingCounterCountsEachRequestOnce) {
    auto m = metrics::new_proxy_metrics();
    WorkloadMessage none;
    ExplicitSteeringMetricsHandler counter(m);
    for (int request = 0; request < 3; ++request) {
        auto c = new_context();
        run(counter, c, none);
        run(counter, c, none);
    }
    const std::string text = exposition(m);
    EXPECT_NE(text.find("korvel_velder_incoming_connections_total{application_protocol=\"http\",resource_set_id=\"\","
                        "client_workload_id=\"\",server_workload_id=\"\"} 3"),
              std::string::npos)
        << text;
}

TEST(UnregisterAgentDelay, AwaitsTheDelayWhateverTheMessageHolds) {
    auto delay = std::make_shared<testing::MockUnregisteredAgentHandling>();
    delay->expect_delay_if_unregistered().times(2).returns();
    UnregisterAgentDelay filter(delay);
    auto c = new_context();
    WorkloadMessage none;
    auto m = request_message("GET", "/", {{"Host", "h"}});
    run(filter, c, none);
    run(filter, c, m);
    delay->checkpoint();
    EXPECT_EQ(filter.filter_now(c, m), HttpFilter::Now::must_wait) << "not known to be registered";
}

TEST(ServerWorkloadAddrSettr, RecordsTheRespondingServerOrNone) {
    const auto server = *net::parse_socket_address("10.1.2.3:8443");
    ServerWorkloadAddrSettr settr;
    auto c = new_context();
    WorkloadMessage forwarded{std::nullopt, response(200), server};
    run(settr, c, forwarded);
    EXPECT_EQ(c.server_workload_addr, server);

    WorkloadMessage own{request_message("GET", "/", {})};
    build_http_response(504, "", c, own);
    run(settr, c, own);
    EXPECT_FALSE(c.server_workload_addr.has_value());

    // The seam decides; a message without response is not asked.
    auto source = std::make_shared<testing::MockGetServerWorkloadAddr>();
    source->expect_get_server_workload_addr().once().returns(std::optional<net::SocketAddress>(server));
    ServerWorkloadAddrSettr with_source(source);
    WorkloadMessage none;
    run(with_source, c, none);
    run(with_source, c, forwarded);
    EXPECT_EQ(c.server_workload_addr, server);
    source->checkpoint();
}

}  // namespace
}  // namespace velder::proxy
