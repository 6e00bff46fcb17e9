#pragma once
#include <string_view>

namespace velder::app {

// The version the agent states wherever it names itself.
inline constexpr std::string_view kBuildVersion = "1.25.3544";

// The source revision the agent was built from (40 lower-case hex digits,
// or "unknown" when the build had no git checkout).
std::string_view build_commit_id() noexcept;

}  // namespace velder::app
