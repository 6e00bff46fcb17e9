#include "app/build_info.hpp"

#include "velder_git_commit.hpp"

namespace velder::app {

bool is_commit_id(std::string_view text) noexcept {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string_view build_commit_id() noexcept {
    // The build passes whatever `git rev-parse HEAD` printed ("unknown" without
    // a checkout); anything but a full lower-case id is replaced.
    constexpr std::string_view from_build = VELDER_GIT_COMMIT;
    return is_commit_id(from_build) ? from_build : kUnknownCommitId;
}

}  // namespace velder::app
