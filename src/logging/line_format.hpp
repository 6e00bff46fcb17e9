#pragma once
// The layout of one log line:
//   2025-08-26T09:14:03.042117Z INFO korvel_velder [42] - Starting command queue...
// UTC with exactly six fractional digits, the unpadded level, the target, the
// task part only inside a runtime task, " - ", the message and "\n".
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "logging/level.hpp"
#include "runtime/task_id.hpp"

namespace velder::logging {

using LineBuffer = fmt::memory_buffer;
using Clock = std::chrono::system_clock;

// RFC 3339 UTC timestamp with microseconds and "Z".
void append_timestamp(LineBuffer& out, Clock::time_point when);

// Everything in front of the message, ending with " - ".
void append_line_prefix(LineBuffer& out, Level level, std::string_view target,
                        std::optional<runtime::TaskId> task, Clock::time_point when);

// One complete line, newline included.
void format_log_line(LineBuffer& out, Level level, std::string_view target,
                     std::optional<runtime::TaskId> task, Clock::time_point when,
                     std::string_view message);

}  // namespace velder::logging
