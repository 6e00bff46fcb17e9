#include "types/collect_request.hpp"

#include <array>
#include <optional>

namespace velder::types {

namespace {

constexpr std::string_view kK8sTag = "k8s.configmap";
constexpr std::string_view kPathExpectation =
    "a string with segments delimited by '.', like 'name.key' or 'name.very.long.key'";

json::Result<ConfigMapPath> read_path(json::Cursor& c) {
    auto k = c.peek();
    if (!k) return json::fail(std::move(k.error()));
    if (*k != json::Kind::String) return json::fail(c.invalid_type(kPathExpectation));
    auto text = c.read_string();
    if (!text) return json::fail(std::move(text.error()));
    auto path = config_map_path_from_text(std::string(*text));
    if (!path) return json::fail(c.locate(json::Error::custom(std::move(path.error()))));
    return std::move(*path);
}

json::Result<void> read_tag(json::Cursor& c) {
    static constexpr std::array<std::string_view, 1> kTags{kK8sTag};
    auto k = c.peek();
    if (!k) return json::fail(std::move(k.error()));
    if (*k != json::Kind::String) return json::fail(c.invalid_type("variant identifier"));
    auto tag = c.read_string();
    if (!tag) return json::fail(std::move(tag.error()));
    if (*tag != kK8sTag) return json::fail(c.locate(json::Error::unknown_variant(kTags)));
    return {};
}

json::Result<K8sCollectRequest> read_k8s_object(json::Cursor& c) {
    if (auto r = c.begin_object(); !r) return json::fail(std::move(r.error()));
    bool have_tag = false;
    std::optional<ConfigMapPath> path;
    for (bool first = true;; first = false) {
        auto key = c.object_next(first);
        if (!key) return json::fail(std::move(key.error()));
        if (!*key) break;
        if (**key == "type") {
            if (have_tag) return json::fail(c.locate(json::Error::duplicate_field("type")));
            if (auto r = read_tag(c); !r) return json::fail(std::move(r.error()));
            have_tag = true;
        } else if (**key == "path") {
            if (path) return json::fail(c.locate(json::Error::duplicate_field("path")));
            auto p = read_path(c);
            if (!p) return json::fail(std::move(p.error()));
            path = std::move(*p);
        } else if (auto r = c.skip(); !r) {
            return json::fail(std::move(r.error()));
        }
    }
    if (!have_tag) return json::fail(c.locate(json::Error::missing_field("type")));
    if (!path) return json::fail(c.locate(json::Error::missing_field("path")));
    return K8sCollectRequest{std::move(*path)};
}

json::Result<K8sCollectRequest> read_k8s_array(json::Cursor& c) {
    constexpr std::string_view kExpect = "struct variant K8sCollectRequest::ConfigMap with 1 element";
    if (auto r = c.begin_array(); !r) return json::fail(std::move(r.error()));
    auto more = c.array_next(true);
    if (!more) return json::fail(std::move(more.error()));
    if (!*more) return json::fail(c.locate(json::Error::missing_field("type")));
    if (auto r = read_tag(c); !r) return json::fail(std::move(r.error()));
    more = c.array_next(false);
    if (!more) return json::fail(std::move(more.error()));
    if (!*more) return json::fail(c.locate(json::Error::invalid_length(0, kExpect)));
    auto path = read_path(c);
    if (!path) return json::fail(std::move(path.error()));
    more = c.array_next(false);
    if (!more) return json::fail(std::move(more.error()));
    if (*more) return json::fail(c.locate(json::Error::invalid_length(2, kExpect)));
    return K8sCollectRequest{std::move(*path)};
}

json::Result<K8sCollectRequest> read_k8s(json::Cursor& c) {
    auto k = c.peek();
    if (!k) return json::fail(std::move(k.error()));
    if (*k == json::Kind::Object) return read_k8s_object(c);
    if (*k == json::Kind::Array) return read_k8s_array(c);
    return json::fail(c.invalid_type("internally tagged enum K8sCollectRequest"));
}

// Reads a captured entry with `read` from where it stood.
template <class F>
auto read_captured(const json::Captured& cap, F read) {
    if (cap.value) {
        json::ValueCursor c(cap);
        return read(c);
    }
    json::TextCursor c(cap);
    return read(c);
}

}  // namespace

tl::expected<ConfigMapPath, std::string> parse_config_map_path(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
        return tl::unexpected(std::string("Paths must contain at least two segments separated by '.'"));
    }
    return ConfigMapPath{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

std::string fmt_config_map_path(const ConfigMapPath& path) { return path.name + "." + path.key; }

tl::expected<ConfigMapPath, std::string> config_map_path_from_text(std::string text) {
    auto path = parse_config_map_path(text);
    if (!path) return tl::unexpected("Couldn't convert " + text + " to valid ConfigMapPath: " + path.error());
    return path;
}

json::Result<K8sCollectRequest> deserialize_k8s_collect_request(const json::Value& value) {
    json::ValueCursor c(value);
    return read_k8s(c);
}

CollectRequest collect_request_from_value(json::Value value) {
    json::ValueCursor k8s(value);
    if (auto r = read_k8s(k8s)) return CollectRequest{std::move(*r)};
    json::ValueCursor http(value);
    if (auto r = read_base_collect_request(http)) return CollectRequest{std::move(*r)};
    return CollectRequest{CollectRequest::Unsupported{std::move(value)}};
}

json::Result<CollectRequest> deserialize_collect_request(json::Cursor& c) {
    // The entry is set aside so that each kind reads it as written (a
    // duplicate key stays visible), and read whole once, which checks its
    // syntax and its depth where it stands.
    auto cap = c.capture();
    if (!cap) return json::fail(std::move(cap.error()));
    auto value = read_captured(*cap, [](json::Cursor& in) { return in.read_value(); });
    if (!value) return json::fail(std::move(value.error()));
    if (auto r = read_captured(*cap, read_k8s)) return CollectRequest{std::move(*r)};
    if (auto r = read_captured(*cap, read_base_collect_request)) return CollectRequest{std::move(*r)};
    return CollectRequest{CollectRequest::Unsupported{std::move(*value)}};
}

std::vector<ConfigMapPath> config_map_paths(const std::vector<CollectRequest>& requests) {
    std::vector<ConfigMapPath> out;
    for (const auto& r : requests) {
        if (const auto* k = r.k8s()) out.push_back(k->path);
    }
    return out;
}

}  // namespace velder::types

namespace velder::json {

void Codec<types::ConfigMapPath>::debug(DebugWriter& d, const types::ConfigMapPath& v) const {
    d.begin_struct("ConfigMapPath");
    d.field("name");
    d.quoted(v.name);
    d.field("key");
    d.quoted(v.key);
    d.end_struct();
}

void Codec<types::K8sCollectRequest>::debug(DebugWriter& d, const types::K8sCollectRequest& v) const {
    d.begin_struct("ConfigMap");
    d.field("path");
    Codec<types::ConfigMapPath>{}.debug(d, v.path);
    d.end_struct();
}

Result<void> Codec<types::CollectRequest>::read(Cursor& c, types::CollectRequest& out) const {
    auto r = types::deserialize_collect_request(c);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
}

void Codec<types::CollectRequest>::debug(DebugWriter& d, const types::CollectRequest& v) const {
    if (const auto* k = v.k8s()) {
        d.begin_tuple("K8s");
        d.item();
        Codec<types::K8sCollectRequest>{}.debug(d, *k);
    } else if (const auto* h = v.http()) {
        d.begin_tuple("Http");
        d.item();
        Codec<types::NonIdentityHttpCollectRequest>{}.debug(d, *h);
    } else {
        d.begin_tuple("Unsupported");
        d.item();
        Codec<Value>{}.debug(d, v.unsupported()->value);
    }
    d.end_tuple();
}

}  // namespace velder::json
