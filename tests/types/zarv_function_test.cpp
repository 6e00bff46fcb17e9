#include "types/zarv_function.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velder::types {
namespace {

const std::string kParts =
    R"({"method":"POST","host":"api","port":443,"tls":true,"timeoutConnect":1,"timeout":5,"headers":[]})";
const std::string kQuery =
    R"({"fieldTemplate":"$token","valueCollect":{"type":"http.body","format":"json","path":"t"},"cacheDuration":60})";
const std::string kData = R"({"httpRequest":)" + kParts + R"(,"responseQuery":[)" + kQuery + "]}";

TEST(ZarvFunction, TagAndDataInEitherOrderAndTheArrayForm) {
    const std::string forms[] = {
        R"({"type":"credential","data":)" + kData + "}",
        R"({"data":)" + kData + R"(,"type":"credential"})",
        R"({"x":[{}],"type":{"credential":null},"y":1,"data":)" + kData + R"(,"z":null})",
        R"(["credential",)" + kData + "]",
        R"({"type":"credential","data":[)" + kParts + ",[" + kQuery + "]]}",
        R"({"type":"credential","data":{"responseQuery":[)" + kQuery + R"(],"extra":1,"httpRequest":)" + kParts + "}}",
    };
    auto first = deserialize_zarv_function(forms[0]);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->credential.http_request_parts.method, HttpMethod::Post);
    ASSERT_EQ(first->credential.response_query.size(), 1u);
    for (const auto& f : forms) {
        auto r = deserialize_zarv_function(f);
        ASSERT_TRUE(r) << f << ": " << r.error().text();
        EXPECT_EQ(*r, *first) << f;
        auto v = deserialize_zarv_function_from_value(*json::parse(f));
        ASSERT_TRUE(v) << f << ": " << v.error().text();
        EXPECT_EQ(*v, *first) << f;
    }
    EXPECT_EQ(fmt_zarv_function(*first), "credential function to api:443");
}

TEST(ZarvFunction, Rejections) {
    struct Case {
        std::string json;
        const char* message;
    } cases[] = {
        {R"({"type":"Credential","data":)" + kData + "}", "unknown variant, expected `credential`"},
        {"{}", "missing field `type`"},
        {R"({"data":)" + kData + "}", "missing field `type`"},
        {R"({"data":{"broken":)" + std::string("1") + "}}", "missing field `type`"},
        {R"({"type":"credential"})", "missing field `data`"},
        {R"({"type":"credential","data":)" + kData + R"(,"type":"credential"})", "duplicate field `type`"},
        {R"({"type":"credential","data":)" + kData + R"(,"data":{}})", "duplicate field `data`"},
        {R"({"type":"credential","data":{"responseQuery":[]}})", "missing field `httpRequest`"},
        {R"({"type":"credential","data":{}})", "missing field `httpRequest`"},
        {R"({"type":"credential","data":{"httpRequest":)" + kParts + R"(,"responseQuery":{}}})",
         "invalid type: map, expected a sequence"},
        {R"({"type":"credential","data":{"httpRequest":)" + kParts + R"(,"responseQuery":null}})",
         "invalid type: null, expected a sequence"},
        {R"({"type":"credential","data":{"httpRequest":)" + kParts + R"(,"httpRequest":)" + kParts +
             R"(,"responseQuery":[]}})",
         "duplicate field `httpRequest`"},
        {R"({"type":null,"data":{}})", "invalid type: null, expected variant identifier"},
        {R"({"type":"credential","data":"x"})", "invalid type: string, expected struct CredentialFunction"},
        {R"(["credential"])", "invalid length 1, expected adjacently tagged enum ZarvFunction"},
        {"[]", "invalid length 0, expected adjacently tagged enum ZarvFunction"},
        {R"(["credential",)" + kData + ",1]", "invalid length 3, expected adjacently tagged enum ZarvFunction"},
        {R"([1,)" + kData + "]", "invalid type: integer `1`, expected variant identifier"},
        {R"(["credential",[)" + kParts + "]])", "invalid length 1, expected struct CredentialFunction with 2 elements"},
        {"null", "invalid type: null, expected adjacently tagged enum ZarvFunction"},
        {R"("credential")", "invalid type: string, expected adjacently tagged enum ZarvFunction"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_zarv_function(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message(), c.message) << c.json;
    }
}

TEST(ZarvFunction, ErrorsInBufferedDataKeepTheirPosition) {
    // "data" first: read once "type" is known, with positions in the text.
    auto r =
        deserialize_zarv_function("{\"data\":{\"httpRequest\":{},\n\"responseQuery\":[]},\"type\":\"credential\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "missing field `method` at line 1 column 25");
}

TEST(ZarvFunction, ListsInsideAStructureAndDebugForm) {
    auto list = json::from_text<std::vector<ZarvFunction>>(std::string("[") + R"({"type":"credential","data":)" +
                                                           kData + "}," + R"({"type":"credential","data":{}})" + "]");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "missing field `httpRequest`");

    auto f = deserialize_zarv_function(R"({"type":"credential","data":{"httpRequest":{"method":"GET","host":"h",)"
                                       R"("port":1,"tls":false,"timeoutConnect":1,"timeout":1,)"
                                       R"("headers":[{"X-Key":"s3cret"}]},"responseQuery":[]}})");
    ASSERT_TRUE(f);
    EXPECT_EQ(json::debug_text(*f),
              "Credential(CredentialFunction { http_request_parts: HttpRequestFunctionParts { method: Get, host: "
              "\"h\", port: 1, path: None, tls: false, timeout_connect: 1, timeout: 1, headers: [Header { name: "
              "\"X-Key\", value: ***REDACTED*** }], query_params: None, template: None, http_inject_filters: None }, "
              "response_query: [] })");
    ZarvFunction copy = *f;
    EXPECT_EQ(copy, *f);
}

}  // namespace
}  // namespace velder::types
