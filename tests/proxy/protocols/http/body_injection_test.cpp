// The request body as JSON: reading under the size limits and codings,
// writing back, body injection and request data collection.
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "proxy/protocols/http/body_codec.hpp"
#include "proxy/protocols/http/filters/body_injector.hpp"
#include "proxy/protocols/http/filters/http_data_collector.hpp"
#include "proxy/protocols/http/injection_test_support.hpp"
#include "proxy/protocols/http/request_body.hpp"

namespace velder::proxy {
namespace {

using test::http_inject_directive;
using test::InjectionFixture;

// A streamed body of known or unknown length, or one that breaks.
class Source final : public http::BodySource {
public:
    Source(std::string data, std::optional<std::uint64_t> length, bool fail)
        : data_(std::move(data)), length_(length), fail_(fail) {}
    boost::asio::awaitable<http::PieceResult> read() override {
        if (fail_) co_return tl::make_unexpected(http::make_error(http::ErrorKind::Io, "connection reset"));
        if (data_.empty()) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(std::exchange(data_, {}));
    }
    std::optional<std::uint64_t> length() const override { return length_; }

private:
    std::string data_;
    std::optional<std::uint64_t> length_;
    bool fail_;
};

void set_json_body(http::Request& r, std::string bytes, std::string coding = "") {
    r.head.headers.set("Content-Type", "application/json; charset=utf-8");
    if (!coding.empty()) r.head.headers.set("Content-Encoding", coding);
    r.head.headers.set("Content-Length", std::to_string(bytes.size()));
    const auto n = bytes.size();
    r.body = http::Body::from(std::make_unique<Source>(std::move(bytes), n, false));
}

std::string body_of(http::Request& r) {
    auto all = testing::block_on(r.body.read_all(std::nullopt));
    return all ? *all : "<error>";
}

const char* kLoginSpec = R"({"body":[{"action":"replace","path":"data.LOGIN_NAME","value":"$U"},
    {"action":"replace","path":"data.PASSWORD","value":"$P"},{"action":"delete","path":"drop"}],
    "match":{"type":"path","value":"/login"}})";

TEST(BodyInjector, RewritesGzipJsonKeepingNumbersAndSortingKeys) {
    InjectionFixture fx(http_inject_directive(kLoginSpec));
    fx.credentials({{"U", "alice"}, {"P", "pw\"1"}});
    fx.message.request->head.target = "/login?x=1";
    const std::string json = R"({"z":1.0,"data":{"LOGIN_NAME":"x","n":1e2,"big":123456789012345678901234567890},"drop":true})";
    set_json_body(*fx.message.request, GzipCodec().encode(json), "gzip");
    fx.run<BodyInjector>();
    EXPECT_EQ(fx.context.injection_results, std::vector<bool>{true});
    const std::string wire = body_of(*fx.message.request);
    EXPECT_EQ(fx.message.request->head.headers.get("content-length"), std::to_string(wire.size()));
    auto plain = GzipCodec().decode(wire);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain,
              R"({"data":{"LOGIN_NAME":"alice","PASSWORD":"pw\"1","big":123456789012345678901234567890,"n":1e2},"z":1.0})");
}

// "deflate" as RFC clients send it (the zlib format) and as some others do
// (raw DEFLATE): both are read, and the rewritten body goes out in the form
// it came in.
TEST(BodyInjector, RewritesDeflateJsonInTheFormItCameIn) {
    const std::string json = R"({"data":{"LOGIN_NAME":"x"}})";
    for (const bool zlib : {true, false}) {
        SCOPED_TRACE(zlib ? "zlib" : "raw");
        InjectionFixture fx(http_inject_directive(kLoginSpec));
        fx.credentials({{"U", "alice"}, {"P", "pw"}});
        fx.message.request->head.target = "/login";
        const std::string sent = DeflateCodec(kMaxDecodedBodySize, zlib).encode(json);
        EXPECT_EQ(DeflateCodec::zlib_wrapped(sent), zlib);
        set_json_body(*fx.message.request, sent, "deflate");
        fx.run<BodyInjector>();
        EXPECT_EQ(fx.context.injection_results, std::vector<bool>{true});
        const std::string wire = body_of(*fx.message.request);
        EXPECT_EQ(DeflateCodec::zlib_wrapped(wire), zlib);
        auto plain = DeflateCodec().decode(wire);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, R"({"data":{"LOGIN_NAME":"alice","PASSWORD":"pw"}})");
    }
}

TEST(BodyInjector, AnotherPathFetchesNothingAndNonJsonRecordsFalse) {
    {
        InjectionFixture fx(http_inject_directive(kLoginSpec));
        fx.message.request->head.target = "/login/";
        set_json_body(*fx.message.request, "{}");
        fx.run<BodyInjector>();  // the mock has no expectation: a request would abort
        EXPECT_TRUE(fx.context.injection_results.empty());
        EXPECT_EQ(body_of(*fx.message.request), "{}");
    }
    {
        InjectionFixture fx(http_inject_directive(kLoginSpec));
        fx.credentials({{"U", "alice"}, {"P", "pw"}});
        fx.message.request->head.target = "/login";
        set_json_body(*fx.message.request, "{\"a\":1}");
        fx.message.request->head.headers.set("Content-Type", "Application/JSON");
        fx.run<BodyInjector>();
        EXPECT_EQ(fx.context.injection_results, std::vector<bool>{false});
        EXPECT_EQ(body_of(*fx.message.request), "{\"a\":1}");
    }
}

struct ReadCase {
    const char* name;
    std::function<void(http::Request&)> setup;
    std::optional<std::string> message;
    directive::EventSeverity severity;
    bool answered;      // 400 instead of forwarding
    std::string body;   // as forwarded (when not answered)
};

TEST(ReadRequestBody, RefusalsAndFailures) {
    const std::string bomb = GzipCodec().encode(std::string(kBodyIntrospectionLimit + 1, ' '));
    const std::string not_json_gzip = GzipCodec().encode("not json");
    const std::vector<ReadCase> cases = {
        {"unknown size",
         [](http::Request& r) {
             r.head.headers.set("Content-Type", "application/json");
             r.body = http::Body::from(std::make_unique<Source>("{}", std::nullopt, false));
         },
         std::string(kBodySizeUnknown), directive::EventSeverity::Warning, false, "{}"},
        {"decoded size over the limit",
         [&](http::Request& r) { set_json_body(r, bomb, "gzip"); }, std::string(kBodySizeExceeded),
         directive::EventSeverity::Warning, false, bomb},
        {"unsupported coding", [](http::Request& r) { set_json_body(r, "{}", "br"); },
         "Korvel was unable to decode the request body: unsupported content encoding for: br.",
         directive::EventSeverity::Error, false, "{}"},
        {"gzip that is not json", [&](http::Request& r) { set_json_body(r, not_json_gzip, "gzip"); },
         std::string(kBodyNotJson), directive::EventSeverity::Error, false, not_json_gzip},
        {"empty body", [](http::Request& r) { set_json_body(r, ""); }, std::string(kBodyNotJson),
         directive::EventSeverity::Error, false, ""},
        {"broken body",
         [](http::Request& r) {
             r.head.headers.set("Content-Type", "application/json");
             r.body = http::Body::from(std::make_unique<Source>("{}", 2, true));
         },
         "Korvel unable to read body: connection reset.", directive::EventSeverity::Error, true, ""},
        {"content type with other bytes",
         [](http::Request& r) {
             set_json_body(r, "{}");
             r.head.headers.set("Content-Type", "application/json\xC3\xA9");
         },
         std::nullopt, directive::EventSeverity::Info, false, "{}"},
    };
    for (const auto& c : cases) {
        HttpFilterContext context;
        WorkloadMessage message;
        message.request.emplace();
        c.setup(*message.request);
        auto doc = testing::block_on(read_request_body(context, message));
        EXPECT_FALSE(doc) << c.name;
        EXPECT_EQ(context.error_message, c.message) << c.name;
        EXPECT_EQ(context.severity, c.severity) << c.name;
        EXPECT_EQ(!message.request.has_value(), c.answered) << c.name;
        if (c.answered) {
            ASSERT_TRUE(message.response) << c.name;
            EXPECT_EQ(message.response->head.status, 400) << c.name;
        } else {
            EXPECT_EQ(body_of(*message.request), c.body) << c.name;
        }
    }
}

TEST(HttpDataCollector, CollectsHeadersAndBodyPathsAndNormalisesTheBody) {
    InjectionFixture fx(test::directive_with_target(R"({"action":"forward","collect":[
        {"type":"http.header","format":"text","path":"X-User"},
        {"type":"http.body","format":"json","path":"a.b"},
        {"type":"http.body","format":"json","path":"a.n"},
        {"type":"http.body","format":"json","path":"a.missing"},
        {"type":"k8s.configmap","path":"cm.key"}]})"));
    fx.message.request->head.headers.append("x-user", "first");
    fx.message.request->head.headers.append("X-USER", "second");
    set_json_body(*fx.message.request, R"({"z":0, "a":{"n":null,"b":{"y":2.50,"x":[1]}}})");
    logging::CapturedLines log;
    testing::block_on(HttpDataCollector().filter(fx.context, fx.message));
    ASSERT_TRUE(fx.context.collected_data);
    const auto& got = *fx.context.collected_data;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].location, types::CollectLocation::Header);
    EXPECT_EQ(got[0].value, "first");
    EXPECT_EQ(got[1].value, R"({"x":[1],"y":2.50})");
    EXPECT_EQ(got[2].value, std::nullopt);
    EXPECT_EQ(got[3].value, std::nullopt);
    EXPECT_TRUE(log.has_message("Couldn't find path 'a.missing' in JSON body"));
    EXPECT_EQ(body_of(*fx.message.request), R"({"a":{"b":{"x":[1],"y":2.50},"n":null},"z":0})");
}

// With nothing to collect the chain's first try finishes the filter and
// says why; with something to collect (the body may have to be read) it
// leaves the work to the filter itself.
TEST(HttpDataCollector, FinishesAtOnceOnlyWithNothingToCollect) {
    InjectionFixture with(test::directive_with_target(
        R"({"action":"forward","collect":[{"type":"http.header","format":"text","path":"X-User"}]})"));
    InjectionFixture without(test::directive_with_target(R"({"action":"forward"})"));
    HttpDataCollector collector;
    {
        logging::CapturedLines log;
        EXPECT_EQ(collector.filter_now(with.context, with.message), HttpFilter::Now::must_wait);
        EXPECT_TRUE(log.messages().empty());
        EXPECT_FALSE(with.context.collected_data);
    }
    logging::CapturedLines log;
    EXPECT_EQ(collector.filter_now(without.context, without.message), HttpFilter::Now::done);
    EXPECT_TRUE(log.has_message("No collection request in server workload, skipping filter."));
    without.context.directive.reset();
    EXPECT_EQ(collector.filter_now(without.context, without.message), HttpFilter::Now::done);
    EXPECT_TRUE(log.has_message("No directive in the context, skipping filter."));
    EXPECT_FALSE(without.context.collected_data);
}

}  // namespace
}  // namespace velder::proxy
