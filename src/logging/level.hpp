#pragma once
// Log levels and the process-wide maximum level that every log call checks
// before it builds any text.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velder::logging {

// Ordered by verbosity: a record is written when its level is at most the
// maximum level. `off` is only a filter value, never the level of a record.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for the filter value).
std::string_view level_text(Level level) noexcept;

// Filter names as the `log_level` option spells them (off, trace, debug,
// info, warn, error), matched by name and case-insensitively.
std::optional<Level> level_from_name(std::string_view name) noexcept;

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
}

void set_max_level(Level level) noexcept;
Level max_level() noexcept;

// One relaxed load and one comparison: the cost of a disabled log call.
inline bool enabled(Level level) noexcept {
    const auto l = static_cast<std::uint8_t>(level);
    return l != 0 && l <= detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace velder::logging
