#include "types/collect_from_http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velder::types {
namespace {

HttpPath path(const char* text) { return *parse_http_path(text); }

HttpCollectRequest request(const char* json_text) {
    auto r = deserialize_http_collect_request(json_text);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HttpCollectRequest{};
}

TEST(CollectJsonPath, ValuesAsTextOrAbsent) {
    const char* body = R"({"b":{"z":[1,2.50,true,null,"s"],"a":{"y":1e3,"x":-0}},"s":"x\"y","n":null,)"
                       R"("items":[{"id":1}],"d.e":1,"dup":1,"dup":2})";
    struct Case {
        const char* path;
        const char* expected;  // nullptr: "Couldn't find"
    } cases[] = {
        // Objects come back with sorted keys, numbers as written, no blanks.
        {"b", R"({"a":{"x":-0,"y":1e3},"z":[1,2.50,true,null,"s"]})"},
        {"b.a.y", "1e3"},
        {"s", "x\"y"},
        {"dup", "2"},
        {"n", nullptr},
        {"s.x", nullptr},
        {"items.0.id", nullptr},  // arrays are not indexed
        {"d.e", nullptr},         // a dot always separates
        {"missing", nullptr},
    };
    for (const auto& c : cases) {
        auto r = collect_json_path(path(c.path), body);
        if (c.expected) {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_EQ(*r, c.expected) << c.path;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), std::string("Couldn't find ") + c.path + " in JSON");
        }
    }
}

TEST(CollectJsonPath, OnlyOneDocumentWithWhitespaceAround) {
    EXPECT_EQ(*collect_json_path(path("a"), " \t\r\n{\"a\":true}\n "), "true");
    for (const char* bad : {"", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":", "'a'"}) {
        auto r = collect_json_path(path("a"), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().rfind("Couldn't parse JSON string: ", 0), 0u) << r.error();
    }
    // The reader's description names the fault, never the input.
    auto r = collect_json_path(path("a"), "{\"a\":1} secret-token");
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
}

TEST(CollectFromHttpResponse, HeaderLookup) {
    HttpResponseData response;
    response.headers = {{"x-api-key", "first"},
                        {"X-Api-Key", "second"},
                        {"tabbed", "a\tb"},
                        {"latin", "caf\xc3\xa9"},
                        {"del", "a\x7f"}};
    auto header = [](const char* name) {
        return request((std::string(R"({"type":"http.header","format":"text","path":")") + name + "\"}").c_str());
    };
    EXPECT_EQ(*collect_from_http_response(header("X-Api-Key"), response), "first");
    EXPECT_EQ(*collect_from_http_response(header("Tabbed"), response), "a\tb");
    EXPECT_EQ(collect_from_http_response(header("X-Missing"), response).error(),
              "Header X-Missing not found in response");
    EXPECT_EQ(collect_from_http_response(header("Latin"), response).error(),
              "Error converting header Latin to string: failed to convert header to a str");
    EXPECT_EQ(collect_from_http_response(header("del"), response).error(),
              "Error converting header del to string: failed to convert header to a str");
    EXPECT_EQ(collect_from_http_response(header("bad name"), response).error(),
              "Header bad name not found in response");
}

TEST(RunOrderedRequestChain, RefinementsReachIntoJsonCarriedAsText) {
    HttpResponseData response;
    response.headers = {{"X-Json", R"({"t":"v"})"}};
    response.body = R"({"data":{"inner":"{\"token\":\"abc\",\"n\":42}","plain":"tok"}})";

    EXPECT_EQ(*run_ordered_request_chain(request(R"([{"type":"http.header","format":"text","path":"X-Json"},)"
                                                 R"({"type":"http.identity","format":"json","path":"t"}])"),
                                         response),
              "v");
    EXPECT_EQ(*run_ordered_request_chain(request(R"([{"type":"http.body","format":"json","path":"data.inner"},)"
                                                 R"({"type":"http.identity","format":"json","path":"token"}])"),
                                         response),
              "abc");

    auto number = run_ordered_request_chain(request(R"([{"type":"http.body","format":"json","path":"data.inner"},)"
                                                    R"({"type":"http.identity","format":"json","path":"n"},)"
                                                    R"({"type":"http.identity","format":"json","path":"x"}])"),
                                            response);
    EXPECT_EQ(number.error(), "Error collecting path x from JSON body: Couldn't find x in JSON");

    auto not_json = run_ordered_request_chain(request(R"([{"type":"http.body","format":"json","path":"data.plain"},)"
                                                      R"({"type":"http.identity","format":"json","path":"t"}])"),
                                              response);
    EXPECT_EQ(not_json.error().rfind("Error collecting path t from JSON body: Couldn't parse JSON string: ", 0), 0u);
}

TEST(RunOrderedRequestChain, BaseFailuresNest) {
    HttpResponseData response;
    response.body = R"({"other":1})";
    auto r =
        run_ordered_request_chain(request(R"({"type":"http.body","format":"json","path":"data.token"})"), response);
    EXPECT_EQ(r.error(),
              "Error processing first request in ordered request chain: Error collecting path data.token from JSON "
              "body: Couldn't find data.token in JSON");

    response.body = "";
    r = run_ordered_request_chain(request(R"({"type":"http.body","format":"json","path":"a"})"), response);
    EXPECT_EQ(r.error().rfind("Error processing first request in ordered request chain: Error collecting path a from "
                              "JSON body: Couldn't parse JSON string: ",
                              0),
              0u);
}

}  // namespace
}  // namespace velder::types
