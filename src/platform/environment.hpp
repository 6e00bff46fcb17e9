#pragma once
// Every read of the process environment goes through here.
//
// glibc's environment is not safe to change while other threads read it, so
// the agent never calls setenv: the real environment is snapshotted once (on
// first use of any accessor below, before the runtime's threads exist), and
// the `.env` file is kept as an overlay beneath it. Child processes get the
// merged view through merged_environment().
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dotenv.hpp"

namespace velder::platform {

// A real environment with an overlay under it. A value type: the
// process-wide instance sits behind the accessors further down.
class Environment {
public:
    Environment() = default;
    // From "NAME=value" strings ending in a null pointer (like `environ`). An
    // entry without '=' is skipped; of duplicate names the first counts, as
    // with getenv.
    static Environment from_envp(const char* const* envp);

    // The real environment only.
    std::optional<std::string> real(std::string_view name) const;
    // The real value, else the overlay's.
    std::optional<std::string> get(std::string_view name) const;

    // Adds entries to the overlay. A name set in the real environment, or
    // earlier in the overlay, keeps its value (the first line of a file wins).
    void add_overlay(const EnvEntries& entries);

    // "NAME=value" for every name of the merged view, ordered by name.
    std::vector<std::string> merged() const;

private:
    using Vars = std::map<std::string, std::string, std::less<>>;
    Vars real_;
    Vars overlay_;
};

// An envp-style block for execve/posix_spawn. Move-only: envp() points into
// the strings it owns.
class EnvpBlock {
public:
    explicit EnvpBlock(std::vector<std::string> entries);
    EnvpBlock(EnvpBlock&&) noexcept = default;
    EnvpBlock& operator=(EnvpBlock&&) noexcept = default;
    EnvpBlock(const EnvpBlock&) = delete;
    EnvpBlock& operator=(const EnvpBlock&) = delete;

    const std::vector<std::string>& entries() const { return entries_; }
    // Null-terminated; valid while this block lives.
    char* const* envp() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// --- The process-wide environment -------------------------------------------

// The real environment only, as it was at the snapshot. For the options
// parser, so that a `.env` file never changes an option.
std::optional<std::string> real_env_var(std::string_view name);

// What every other reader uses: the real environment over the `.env` overlay.
std::optional<std::string> env_var(std::string_view name);

// Finds the `.env` file from the working directory upwards and adds it to the
// overlay. Every failure (no file, unreadable, malformed lines) is silent.
void load_dotenv();
// The same from another starting folder.
void load_dotenv_from(const std::filesystem::path& start);

// The merged environment for a child process.
EnvpBlock merged_environment();

}  // namespace velder::platform
