#pragma once
// The Kubernetes assessment's ConfigMap values: for each requested path, the
// text of the file <mount>/<name>/<key>, reported as
// {"configmap": {name: {key: text | null}}}.
#include <filesystem>
#include <optional>
#include <vector>

#include "json/value.hpp"
#include "types/collect_request.hpp"

namespace velder::assessment {

inline constexpr const char* kConfigMapMountDir = "/mnt/velder/";

// An object; with at least one path requested it holds "configmap". A value
// that cannot be read (no file, unreadable, not UTF-8 text, or a name or key
// that cannot be a mounted ConfigMap file) is null, with the warning
// "Couldn't read value at <path>: <error>".
json::Value get_kubernetes_assessment(const std::optional<std::vector<types::ConfigMapPath>>& paths,
                                      const std::filesystem::path& mount_dir = kConfigMapMountDir);

}  // namespace velder::assessment
