#include "types/collect_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velder::types {
namespace {

using List = std::vector<CollectRequest>;

TEST(ConfigMapPath, SplitsAtTheFirstDot) {
    auto p = parse_config_map_path("app-config.database.url");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "app-config");
    EXPECT_EQ(p->key, "database.url");
    EXPECT_EQ(*parse_config_map_path("app..url"), (ConfigMapPath{"app", ".url"}));
    for (const char* bad : {"app-config", ".url", "app-config.", "", "."}) {
        EXPECT_EQ(parse_config_map_path(bad).error(), "Paths must contain at least two segments separated by '.'")
            << bad;
    }
    EXPECT_EQ(config_map_path_from_text("nodot").error(),
              "Couldn't convert nodot to valid ConfigMapPath: Paths must contain at least two segments separated by "
              "'.'");
}

TEST(CollectRequest, EachEntryIsDecidedByItsContent) {
    struct Case {
        const char* entry;
        const char* debug;
    } cases[] = {
        {R"({"type":"k8s.configmap","path":"app-config.database.url"})",
         R"(K8s(ConfigMap { path: ConfigMapPath { name: "app-config", key: "database.url" } }))"},
        {R"({"format":"text","path":"app-config.url","type":"k8s.configmap"})",
         R"(K8s(ConfigMap { path: ConfigMapPath { name: "app-config", key: "url" } }))"},
        {R"(["k8s.configmap","a.b"])", R"(K8s(ConfigMap { path: ConfigMapPath { name: "a", key: "b" } }))"},
        {R"({"type":"http.header","format":"text","path":"X-Api-Key"})", R"(Http(HeaderAsText("X-Api-Key")))"},
        {R"(["http.body","json","a.b"])", R"(Http(BodyAsJson(HttpPath { segments: ["a", "b"] })))"},
        {R"({"type":"k8s.configmap","path":"app-config"})",
         R"(Unsupported(Object {"path": String("app-config"), "type": String("k8s.configmap")}))"},
        {R"({"type":"k8s.configmap","path":".url"})",
         R"(Unsupported(Object {"path": String(".url"), "type": String("k8s.configmap")}))"},
        {R"({"type":"K8S.CONFIGMAP","path":"a.b"})",
         R"(Unsupported(Object {"path": String("a.b"), "type": String("K8S.CONFIGMAP")}))"},
        // A duplicate key makes each kind fail; the value keeps the later one.
        {R"({"type":"k8s.configmap","path":"a.b","path":"c.d"})",
         R"(Unsupported(Object {"path": String("c.d"), "type": String("k8s.configmap")}))"},
        {R"({"type":"http.header","format":"text","path":"x.y"})",
         R"(Unsupported(Object {"format": String("text"), "path": String("x.y"), "type": String("http.header")}))"},
        {R"({"type":"http.identity","format":"json","path":"a"})",
         R"(Unsupported(Object {"format": String("json"), "path": String("a"), "type": String("http.identity")}))"},
        {"null", "Unsupported(Null)"},
        {"1.50", "Unsupported(Number(1.50))"},
        {R"("text")", R"(Unsupported(String("text")))"},
        {"{}", "Unsupported(Object {})"},
    };
    for (const auto& c : cases) {
        auto list = json::from_text<List>(std::string("[") + c.entry + "]");
        ASSERT_TRUE(list) << c.entry << ": " << list.error().text();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(json::debug_text(list->front()), c.debug) << c.entry;

        auto from_value = json::from_value<List>(*json::parse(std::string("[") + c.entry + "]"));
        ASSERT_TRUE(from_value);
        // The buffered value has already merged a duplicate key.
        if (std::string(c.entry).find("\"c.d\"") == std::string::npos) {
            EXPECT_EQ(json::debug_text(from_value->front()), c.debug) << c.entry;
        }
    }
}

TEST(CollectRequest, OnlyMalformedJsonAndDepthFailTheList) {
    EXPECT_FALSE(json::from_text<List>(R"([{"type":"k8s.configmap","path":}])"));
    EXPECT_FALSE(json::from_text<List>(R"({"type":"k8s.configmap"})"));

    // The list opens one level: 127 in all is the limit.
    auto nested = [](int levels) {
        return "[" + std::string(static_cast<std::size_t>(levels), '[') +
               std::string(static_cast<std::size_t>(levels), ']') + "]";
    };
    auto ok = json::from_text<List>(nested(126));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_TRUE(ok->front().is_unsupported());
    auto deep = json::from_text<List>(nested(127));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), json::ErrorKind::Depth);

    // Levels already open around the list count as well.
    EXPECT_FALSE(json::from_text<List>(nested(120), json::ReadOptions{7}));
    EXPECT_TRUE(json::from_text<List>(nested(119), json::ReadOptions{7}));
}

TEST(CollectRequest, ConfigMapPathsOfTheKubernetesEntries) {
    auto list = json::from_text<List>(
        R"([{"type":"k8s.configmap","path":"a.b"},{"type":"http.header","format":"text","path":"X"},null,)"
        R"({"type":"k8s.configmap","path":"c.d.e"}])");
    ASSERT_TRUE(list);
    EXPECT_EQ(config_map_paths(*list), (std::vector<ConfigMapPath>{{"a", "b"}, {"c", "d.e"}}));
    List copy = *list;
    EXPECT_EQ(copy, *list);
}

}  // namespace
}  // namespace velder::types
