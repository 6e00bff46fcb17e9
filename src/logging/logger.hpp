#pragma once
// The process-wide logger: one sink behind a lock-free level check.
// Use the macros in logging/log.hpp; this header is the plumbing.
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/level.hpp"
#include "logging/line_format.hpp"
#include "logging/sink.hpp"

namespace velder::logging {

// KORVEL_LOG_DIR when set and not empty, else /var/log/korvel/velder.
std::filesystem::path default_log_dir();

// Creates `dir` (missing folders 0750), opens dir/"log" (0640) for appending
// with rotation, installs it as the process-wide sink and then sets the
// maximum level to `filter`. With `off` the file is still created. When the
// folder or file cannot be used, one line says so on standard error and the
// lines go to standard error instead. Also routes any stray spdlog call into
// this logger, so nothing reaches the console behind our back.
void init_logging(Level filter, const std::filesystem::path& dir = default_log_dir());

// Replaces the process-wide sink (null drops every line); returns the old one.
std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// Writes one record with an already built message. Checks the level itself.
void log_message(Level level, std::string_view target, std::string_view message) noexcept;

namespace detail {

// Hands a finished line (prefix, message, "\n") to the sink.
void dispatch(const LineBuffer& line) noexcept;
void begin_line(LineBuffer& line, Level level, std::string_view target);
void format_failed(LineBuffer& line) noexcept;

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
    LineBuffer line;
    std::size_t prefix = 0;
    try {
        begin_line(line, level, target);
        prefix = line.size();
        fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
        line.push_back('\n');
    } catch (...) {
        // A throwing formatter must not fail the operation that logs.
        if (prefix == 0) return;
        line.resize(prefix);
        format_failed(line);
    }
    dispatch(line);
}

}  // namespace detail
}  // namespace velder::logging
