#include "assessment/kubernetes_assessment.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "logging/log.hpp"
#include "types/cli_parser.hpp"

namespace velder::assessment {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "korvel_assessment::k8s";

// A ConfigMap name: a DNS-1123 label.
bool is_dns1123_label(std::string_view s) noexcept {
    if (s.empty() || s.size() > 63) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (char c : s) {
        if (!alnum(c) && c != '-') return false;
    }
    return alnum(s.front()) && alnum(s.back());
}

// A ConfigMap key: [-._a-zA-Z0-9]+, never "." or "..".
bool is_config_map_key(std::string_view s) noexcept {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

tl::expected<std::string, std::string> read_value(const fs::path& mount_dir, const fs::path& file,
                                                  const types::ConfigMapPath& p) {
    // Names and keys come from the control plane: only a mounted ConfigMap
    // file may be read, never a path outside the mount folder.
    if (!is_dns1123_label(p.name) || !is_config_map_key(p.key)) {
        return tl::unexpected(std::string("not a valid ConfigMap name and key"));
    }
    std::error_code ec;
    auto root = fs::weakly_canonical(mount_dir, ec);
    if (ec) return tl::unexpected(ec.message());
    auto resolved = fs::weakly_canonical(file, ec);
    if (ec) return tl::unexpected(ec.message());
    if (!is_within(resolved, root)) return tl::unexpected(std::string("the path leaves the ConfigMap folder"));

    errno = 0;
    std::ifstream in(resolved, std::ios::binary);
    if (!in) return tl::unexpected(std::string(errno ? std::strerror(errno) : "cannot open the file"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return tl::unexpected(std::string("read error"));
    if (!types::cli::is_valid_utf8(text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

json::Value get_kubernetes_assessment(const std::optional<std::vector<types::ConfigMapPath>>& paths,
                                      const std::filesystem::path& mount_dir) {
    json::Value::Object assessment;
    if (!paths || paths->empty()) return json::Value(std::move(assessment));
    json::Value::Object by_name;
    for (const auto& p : *paths) {
        auto file = mount_dir / p.name / p.key;
        json::Value value;
        if (auto text = read_value(mount_dir, file, p)) {
            value = json::Value(std::move(*text));
        } else {
            VELDER_LOG_WARN(kTarget, "Couldn't read value at {}: {}", file.string(), text.error());
        }
        auto it = by_name.try_emplace(p.name, json::Value::Object{}).first;
        it->second.as_object().insert_or_assign(p.key, std::move(value));
    }
    assessment.emplace("configmap", json::Value(std::move(by_name)));
    return json::Value(std::move(assessment));
}

}  // namespace velder::assessment
