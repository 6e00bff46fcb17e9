#include "platform/environment.hpp"

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <unistd.h>

namespace velder::platform {

Environment Environment::from_envp(const char* const* envp) {
    Environment env;
    for (; envp != nullptr && *envp != nullptr; ++envp) {
        const std::string_view entry(*envp);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.real_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::optional<std::string> Environment::real(std::string_view name) const {
    if (auto it = real_.find(name); it != real_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> Environment::get(std::string_view name) const {
    if (auto it = real_.find(name); it != real_.end()) return it->second;
    if (auto it = overlay_.find(name); it != overlay_.end()) return it->second;
    return std::nullopt;
}

void Environment::add_overlay(const EnvEntries& entries) {
    for (const auto& [name, value] : entries) {
        if (real_.contains(name)) continue;
        overlay_.emplace(name, value);  // keeps an earlier value
    }
}

std::vector<std::string> Environment::merged() const {
    std::vector<std::string> out;
    out.reserve(real_.size() + overlay_.size());
    auto r = real_.begin();
    auto o = overlay_.begin();
    // Both maps are ordered and disjoint: merge them in name order.
    while (r != real_.end() || o != overlay_.end()) {
        const bool take_real = o == overlay_.end() || (r != real_.end() && r->first < o->first);
        const auto& [name, value] = take_real ? *r++ : *o++;
        out.push_back(name + "=" + value);
    }
    return out;
}

EnvpBlock::EnvpBlock(std::vector<std::string> entries) : entries_(std::move(entries)) {
    pointers_.reserve(entries_.size() + 1);
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
}

namespace {

struct ProcessEnvironment {
    ProcessEnvironment() : env(Environment::from_envp(environ)) {}
    std::shared_mutex mutex;
    Environment env;
};

// Created on first use and never destroyed, so a thread that reads the
// environment late in process exit still finds it.
ProcessEnvironment& process_environment() {
    static auto* instance = new ProcessEnvironment();
    return *instance;
}

}  // namespace

std::optional<std::string> real_env_var(std::string_view name) {
    auto& p = process_environment();
    std::shared_lock lock(p.mutex);
    return p.env.real(name);
}

std::optional<std::string> env_var(std::string_view name) {
    auto& p = process_environment();
    std::shared_lock lock(p.mutex);
    return p.env.get(name);
}

void load_dotenv_from(const std::filesystem::path& start) {
    auto& p = process_environment();
    // Read and parse before taking the lock: readers never wait on the disk.
    const EnvEntries entries = load_dotenv_entries(start);
    std::unique_lock lock(p.mutex);
    p.env.add_overlay(entries);
}

void load_dotenv() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    load_dotenv_from(cwd);
}

EnvpBlock merged_environment() {
    auto& p = process_environment();
    std::shared_lock lock(p.mutex);
    return EnvpBlock(p.env.merged());
}

}  // namespace velder::platform
