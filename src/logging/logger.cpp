#include "logging/logger.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/rotating_file_sink.hpp"
#include "logging/spdlog_bridge.hpp"
#include "runtime/task_id.hpp"

namespace velder::logging {
namespace {

struct Registry {
    std::shared_mutex mutex;
    std::shared_ptr<Sink> sink;
};

// Never destroyed: lines logged during process exit still find their sink.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

void tell_stderr(const std::string& text) noexcept {
    write_all(STDERR_FILENO, "velder: " + text + "\n");
}

// mkdir -p with 0750 for every folder it creates; existing folders keep
// their mode.
bool make_dirs(const std::filesystem::path& dir, std::string& error) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (built == built.root_path() || part.empty()) continue;
        if (::mkdir(built.c_str(), 0750) == 0) {
            ::chmod(built.c_str(), 0750);  // the umask must not loosen or tighten it
            continue;
        }
        struct stat st {};
        if (errno == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        error = "cannot create log folder " + built.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path default_log_dir() {
    const char* env = std::getenv("KORVEL_LOG_DIR");
    if (env != nullptr && *env != '\0') return env;
    return "/var/log/korvel/velder";
}

void init_logging(Level filter, const std::filesystem::path& dir) {
    std::string error;
    std::shared_ptr<Sink> sink;
    if (make_dirs(dir, error)) sink = RotatingFileSink::open({.dir = dir}, error);
    if (!sink) {
        tell_stderr(error + "; logging to standard error");
        sink = std::make_shared<StderrSink>();
    }
    install_sink(std::move(sink));
    route_spdlog_here();
    set_max_level(filter);
}

std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    std::swap(r.sink, sink);
    return sink;
}

std::shared_ptr<Sink> current_sink() {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return r.sink;
}

void log_message(Level level, std::string_view target, std::string_view message) noexcept {
    if (!enabled(level)) return;
    LineBuffer line;
    try {
        format_log_line(line, level, target, runtime::current_task_id(), Clock::now(), message);
    } catch (...) {
        return;
    }
    detail::dispatch(line);
}

namespace detail {

void dispatch(const LineBuffer& line) noexcept {
    auto& r = registry();
    // Shared: sinks serialise their own writers; only a sink swap waits.
    std::shared_lock lock(r.mutex);
    if (r.sink && line.size() != 0) r.sink->write(std::string_view(line.data(), line.size()));
}

void begin_line(LineBuffer& line, Level level, std::string_view target) {
    append_line_prefix(line, level, target, runtime::current_task_id(), Clock::now());
}

void format_failed(LineBuffer& line) noexcept {
    // Keep the prefix so the line still shows where the failure was.
    try {
        line.append(std::string_view{"<log message could not be formatted>\n"});
    } catch (...) {
        line.clear();
    }
}

}  // namespace detail
}  // namespace velder::logging
