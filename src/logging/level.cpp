#include "logging/level.hpp"

#include <array>
#include <cctype>

namespace velder::logging {
namespace detail {
// Off until logging is initialised: earlier calls are discarded.
std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

std::string_view level_text(Level level) noexcept {
    switch (level) {
    case Level::off: return "OFF";
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    }
    return "OFF";
}

std::optional<Level> level_from_name(std::string_view name) noexcept {
    static constexpr std::array<std::pair<std::string_view, Level>, 6> names{{
        {"off", Level::off},
        {"trace", Level::trace},
        {"debug", Level::debug},
        {"info", Level::info},
        {"warn", Level::warn},
        {"error", Level::error},
    }};
    for (const auto& [text, level] : names) {
        if (text.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(name[i])) == text[i];
        if (same) return level;
    }
    return std::nullopt;
}

void set_max_level(Level level) noexcept {
    detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() noexcept {
    return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed));
}

}  // namespace velder::logging
