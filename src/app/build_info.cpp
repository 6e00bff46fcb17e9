#include "app/build_info.hpp"

#ifndef VELDER_GIT_COMMIT
#define VELDER_GIT_COMMIT "unknown"
#endif

namespace velder::app {

std::string_view build_commit_id() noexcept { return VELDER_GIT_COMMIT; }

}  // namespace velder::app
