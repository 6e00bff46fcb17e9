#pragma once
#include <string_view>

namespace velder::app {

// The version the agent states wherever it names itself.
inline constexpr std::string_view kBuildVersion = "1.25.3544";

// The product token of the user-agent value: "KorvelVelder/1.25.3544".
inline constexpr std::string_view kProductToken = "KorvelVelder";

// Stands in for the commit id of a build made outside a git checkout, so
// that the health body always carries 40 hex digits.
inline constexpr std::string_view kUnknownCommitId = "0000000000000000000000000000000000000000";

// The source revision the agent was built from: 40 lower-case hex digits.
std::string_view build_commit_id() noexcept;

// True for exactly 40 lower-case hexadecimal digits.
bool is_commit_id(std::string_view text) noexcept;

}  // namespace velder::app
