#include "types/http_request_function_parts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "types/http_request_function_build.hpp"

namespace velder::types {
namespace {

constexpr const char* kMinimal =
    R"({"method":"GET","host":"api.example","port":443,"tls":true,"timeoutConnect":5,"timeout":30,"headers":[]})";

// kMinimal with one member replaced or added: {"port":1} -> ...,"port":1,...
std::string with(const std::string& members) {
    std::string s = kMinimal;
    return s.substr(0, s.size() - 1) + "," + members + "}";
}

HttpRequestFunctionParts read(const std::string& text) {
    auto r = deserialize_http_request_function_parts(text);
    EXPECT_TRUE(r) << text << ": " << r.error().text();
    return r ? *r : HttpRequestFunctionParts{};
}

TEST(HttpRequestFunctionParts, MinimalRecordAndTheArrayForm) {
    auto p = read(kMinimal);
    EXPECT_EQ(p.method, HttpMethod::Get);
    EXPECT_EQ(p.host, "api.example");
    EXPECT_EQ(p.port, 443);
    EXPECT_TRUE(p.tls);
    EXPECT_EQ(p.timeout_connect, 5u);
    EXPECT_EQ(p.timeout, 30u);
    EXPECT_FALSE(p.path || p.query_params || p.template_ || p.http_inject_filters);

    auto arr = read(R"(["GET","api.example",443,null,true,5,30,[],null,null,null])");
    EXPECT_EQ(arr, p);
    auto from_value = deserialize_http_request_function_parts_from_value(*json::parse(kMinimal));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, p);

    auto short_array = deserialize_http_request_function_parts(R"(["GET","h",1,null,true,5,30,[],null,null])");
    EXPECT_EQ(short_array.error().message(),
              "invalid length 10, expected struct HttpRequestFunctionParts with 11 elements");
    auto not_record = deserialize_http_request_function_parts(R"("GET")");
    EXPECT_EQ(not_record.error().message(),
              "invalid type: string, expected struct HttpRequestFunctionParts with 11 elements");
}

TEST(HttpRequestFunctionParts, FieldRules) {
    struct Case {
        std::string json;
        const char* message;  // nullptr: reads
    } cases[] = {
        {with(R"("method":"POST")"), "duplicate field `method`"},
        {R"({"method":"get","host":"h","port":1,"tls":true,"timeoutConnect":1,"timeout":1,"headers":[]})",
         "unknown variant, expected one of `GET`, `HEAD`, `POST`, `PUT`, `DELETE`, `CONNECT`, `OPTIONS`, `TRACE`, "
         "`PATCH`"},
        {R"({"method":{"POST":null},"host":"h","port":0,"tls":false,"timeoutConnect":0,"timeout":0,"headers":[]})",
         nullptr},
        {R"({"method":1,"host":"h","port":1,"tls":true,"timeoutConnect":1,"timeout":1,"headers":[]})",
         "invalid type: integer `1`, expected enum HttpMethod"},
        {R"({"host":"h","port":65536,"method":"GET"})", "invalid value: integer `65536`, expected u16"},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"port":443.0})", "invalid type: floating point `443.0`, expected u16"},
        {R"({"timeoutConnect":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"timeout":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"method":"GET","host":"h","port":1,"tls":true,"timeout":1,"headers":[]})",
         "missing field `timeoutConnect`"},
        {R"({"path":null,"path":"/x"})", "duplicate field `path`"},
        {with(R"("headers2":[],"unknown":{"deep":[{}]})"), nullptr},
        {R"({"method":"GET","host":"h","port":1,"tls":true,"timeoutConnect":1,"timeout":1,"headers":[{}]})",
         "Header must have exactly one key-value pair, but it has 0"},
        {R"({"method":"GET","host":"h","port":1,"tls":true,"timeoutConnect":1,"timeout":1,"headers":[{"a":"1","b":"2"}]})",
         "Header must have exactly one key-value pair, but it has 2"},
        {R"({"method":"GET","host":"h","port":1,"tls":true,"timeoutConnect":1,"timeout":1,"headers":[{"a":1}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"method":"GET","host":"h","port":1,"tls":true,"timeoutConnect":1,"timeout":1,"headers":null})",
         "invalid type: null, expected a sequence"},
        {R"({"method":"GET","host":"h","port":1,"tls":true,"timeoutConnect":1,"timeout":1,"headers":[],"template":"json"})",
         "invalid type: string, expected internally tagged enum HttpBodyTemplate"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_http_request_function_parts(c.json);
        if (!c.message) {
            EXPECT_TRUE(r) << c.json << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message(), c.message) << c.json;
        }
    }
}

TEST(HttpRequestFunctionParts, HeadersMapsAndInjectSpec) {
    auto p = read(with(R"("path":"/token","headers":[{"a":"1","a":"2"},{"A":"3"}],)"
                       R"("queryParams":[{"x":"1","y":"2"},{}],)"
                       R"("httpInjectFilters":{"headers":[{"action":"replace","Authorization":"Bearer $TOKEN"}]})")
                      .replace(std::string(kMinimal).find(R"("headers":[])"), 13, ""));
    ASSERT_EQ(p.headers.size(), 2u);
    EXPECT_EQ(p.headers[0], (Header{"a", "2"}));
    EXPECT_EQ(p.headers[1], (Header{"A", "3"}));
    ASSERT_TRUE(p.query_params);
    EXPECT_EQ(p.query_params->size(), 2u);
    ASSERT_TRUE(p.http_inject_filters);
    EXPECT_EQ(p.http_inject_filters->header_filters.size(), 1u);

    EXPECT_FALSE(read(with(R"("queryParams":null,"template":null,"httpInjectFilters":null)")).query_params);
}

TEST(HttpRequestFunctionParts, DebugFormHidesValues) {
    auto p = read(R"({"method":"POST","host":"h","port":8443,"path":"/p","tls":false,"timeoutConnect":1,"timeout":2,)"
                  R"("headers":[{"Authorization":"Bearer s3cret"}],"queryParams":[{"key":"s3cret"}],)"
                  R"("template":{"type":"json","data":{"p":"s3cret"}}})");
    auto text = json::debug_text(p);
    EXPECT_EQ(text,
              "HttpRequestFunctionParts { method: Post, host: \"h\", port: 8443, path: Some(\"/p\"), tls: false, "
              "timeout_connect: 1, timeout: 2, headers: [Header { name: \"Authorization\", value: ***REDACTED*** }], "
              "query_params: Some([{\"key\": ***REDACTED***}]), template: Some(Json { data: ***REDACTED*** }), "
              "http_inject_filters: None }");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

PreparedHttpRequest build_ok(const HttpRequestFunctionParts& p) {
    auto pending = build_http_request(p);
    auto r = std::move(pending).take_request();
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : PreparedHttpRequest{};
}

TEST(BuildHttpRequest, ComposesAddressHeadersQueryAndBody) {
    auto minimal = build_ok(read(kMinimal));
    EXPECT_EQ(minimal.url.href(), "https://api.example/");
    EXPECT_TRUE(minimal.headers.empty());
    EXPECT_FALSE(minimal.body);
    EXPECT_EQ(build_http_request(read(kMinimal)).timeouts().connect_secs, 5u);
    EXPECT_EQ(build_http_request(read(kMinimal)).timeouts().total_secs, 30u);

    auto p = read(R"({"method":"POST","host":"idp","port":8080,"path":"/t?x=1","tls":false,"timeoutConnect":0,)"
                  R"("timeout":18446744073709551615,"headers":[{"X-A":"1"},{"X-A":"2"}],)"
                  R"("queryParams":[{"a":"1","sp ace":"x&y"},{"a":"2"}],)"
                  R"("template":{"type":"json","data":{"z":1,"a":[true,null]}}})");
    auto r = build_ok(p);
    EXPECT_EQ(r.method, HttpMethod::Post);
    EXPECT_EQ(r.url.href(), "http://idp:8080/t?x=1&a=1&sp+ace=x%26y&a=2");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"X-A", "1"}, {"X-A", "2"}, {"content-type", "application/json"}}));
    EXPECT_EQ(*r.body, R"({"a":[true,null],"z":1})");
    EXPECT_EQ(build_http_request(p).timeouts().total_secs, 18446744073709551615u);

    auto own_type = read(
        with(R"("template":{"type":"json","data":null})")
            .replace(std::string(kMinimal).find(R"("headers":[])"), 12, R"("headers":[{"CONTENT-TYPE":"text/x"}])"));
    auto t = build_ok(own_type);
    EXPECT_EQ(t.headers, (std::vector<std::pair<std::string, std::string>>{{"CONTENT-TYPE", "text/x"}}));
    EXPECT_EQ(*t.body, "null");
}

TEST(BuildHttpRequest, UnbuildableRequestsHoldTheirError) {
    auto error_of = [](const std::string& text) {
        auto r = build_http_request(read(text));
        auto req = std::move(r).take_request();
        return req ? std::string("built ") + req->url.href() : req.error();
    };
    const std::string base = R"({"method":"GET","host":"h","port":443,"tls":true,"timeoutConnect":1,"timeout":1,)";
    EXPECT_EQ(error_of(base + R"("path":"token","headers":[]})"), "invalid request URL: invalid port number");
    EXPECT_EQ(error_of(base + R"("headers":[{"bad name":"v"}]})"), "invalid HTTP header name");
    EXPECT_EQ(error_of(base + R"("headers":[{"X":"a\nb"}]})"), "invalid HTTP header value for X");
    EXPECT_EQ(error_of(base + R"("headers":[{"X":"a\u007fb"}]})"), "invalid HTTP header value for X");
    EXPECT_EQ(error_of(base + R"("headers":[{"X":"tab\tand caf\u00e9"}]})"), "built https://h/");
    // The call goes to the record's host and port or nowhere: a path or host
    // that would make the address name another host is refused.
    const std::string moved = "invalid request URL: host and port do not read as given";
    EXPECT_EQ(error_of(base + R"("path":"@evil.example/x","headers":[]})"), moved);
    const std::string any_host = R"(,"port":443,"tls":true,"timeoutConnect":1,"timeout":1,"headers":[]})";
    for (const char* host : {"evil.example/#", "evil.example?", "u@h", "evil.example:80@h", "h:1"}) {
        SCOPED_TRACE(host);
        const auto error = error_of(std::string(R"({"method":"GET","host":")") + host + '"' + any_host);
        EXPECT_TRUE(error.starts_with("invalid request URL: ")) << error;
    }
    EXPECT_EQ(error_of(R"({"method":"GET","host":"[::1]")" + any_host), "built https://[::1]/");
    EXPECT_EQ(error_of(R"({"method":"GET","host":"API.example")" + any_host), "built https://api.example/");
}

}  // namespace
}  // namespace velder::types
