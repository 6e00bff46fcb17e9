// Kept apart so only this file compiles spdlog's headers.
#include <spdlog/spdlog.h>

namespace velder::logging {
void call_spdlog_info_for_test(const char* text) { spdlog::info("{}", text); }
}  // namespace velder::logging
