#pragma once
// The entries of a directive's collect lists. Each entry is decided by its
// content, in this order: a Kubernetes ConfigMap request, an HTTP base
// request (header or body), else Unsupported holding the JSON value as
// read. An entry's content never fails a directive; only malformed JSON and
// nesting beyond the reader's limit do.
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "types/collect_http_request.hpp"

namespace velder::types {

// name.key: split at the first "."; the key may hold further dots.
struct ConfigMapPath {
    std::string name;
    std::string key;
    bool operator==(const ConfigMapPath&) const = default;
};

// Fails with "Paths must contain at least two segments separated by '.'"
// when there is no "." or nothing before or after the first one.
tl::expected<ConfigMapPath, std::string> parse_config_map_path(std::string_view text);

// "name.key".
std::string fmt_config_map_path(const ConfigMapPath& path);

// The JSON reading of a path from its text: "Couldn't convert <text> to
// valid ConfigMapPath: <reason>".
tl::expected<ConfigMapPath, std::string> config_map_path_from_text(std::string text);

// The single Kubernetes kind: {"type":"k8s.configmap","path":"name.key"}.
struct K8sCollectRequest {
    ConfigMapPath path;  // variant ConfigMap { path }
    bool operator==(const K8sCollectRequest&) const = default;
};

struct CollectRequest {
    struct Unsupported {
        json::Value value;
        bool operator==(const Unsupported&) const = default;
    };
    std::variant<K8sCollectRequest, NonIdentityHttpCollectRequest, Unsupported> request;

    bool is_k8s() const noexcept { return request.index() == 0; }
    bool is_http() const noexcept { return request.index() == 1; }
    bool is_unsupported() const noexcept { return request.index() == 2; }
    const K8sCollectRequest* k8s() const noexcept { return std::get_if<0>(&request); }
    const NonIdentityHttpCollectRequest* http() const noexcept { return std::get_if<1>(&request); }
    const Unsupported* unsupported() const noexcept { return std::get_if<2>(&request); }
    bool operator==(const CollectRequest&) const = default;
};

// Reads a Kubernetes request from a JSON value (object, or [tag, path]).
json::Result<K8sCollectRequest> deserialize_k8s_collect_request(const json::Value& value);

// Decides one entry already held as a JSON value. Never fails.
CollectRequest collect_request_from_value(json::Value value);

// Reads one entry at a cursor: the value whole (depth counted where it
// stands), then decided as above. Fails only on malformed JSON or depth.
json::Result<CollectRequest> deserialize_collect_request(json::Cursor& c);

// The ConfigMap paths of the Kubernetes entries, in list order.
std::vector<ConfigMapPath> config_map_paths(const std::vector<CollectRequest>& requests);

}  // namespace velder::types

namespace velder::json {

template <>
struct Codec<types::ConfigMapPath> {
    void debug(DebugWriter& d, const types::ConfigMapPath& v) const;
};

template <>
struct Codec<types::K8sCollectRequest> {
    void debug(DebugWriter& d, const types::K8sCollectRequest& v) const;
};

// K8s(ConfigMap { path: .. }), Http(HeaderAsText("..")), Unsupported(<value>).
template <>
struct Codec<types::CollectRequest> {
    Result<void> read(Cursor& c, types::CollectRequest& out) const;
    void debug(DebugWriter& d, const types::CollectRequest& v) const;
};

}  // namespace velder::json
