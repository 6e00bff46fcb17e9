// The process entry: options first, then the service dispatcher, which runs
// the service entry on its own thread while this thread turns SIGTERM and
// SIGINT into the Stop control.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service_main.hpp"
#include "platform/environment.hpp"
#include "platform/service_dispatcher.hpp"
#include "platform/service_status.hpp"
#include "types/options_command.hpp"

namespace {

void write_all(std::FILE* out, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace

// jemalloc's settings, read as it starts (builds without jemalloc ignore
// them). Its own thread gives freed pages back to the system on the decay's
// schedule: otherwise an arena frees its pages only as it allocates again,
// and a process whose work stalls (uploads held up by slow servers) would
// keep the pages of the burst that led there.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "background_thread:true";
}

int main(int argc, char** argv) {
    // Options are read before any thread exists (the environment is
    // snapshotted here) and before anything is logged: help and version go to
    // standard output with status 0, every failure to standard error with 2.
    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = velder::types::parse_velder_args(
        args, [](std::string_view name) { return velder::platform::real_env_var(name); });
    if (!parsed) {
        write_all(stdout, parsed.error().stdout_text);
        write_all(stderr, parsed.error().stderr_text);
        return parsed.error().status;
    }

    // Every proxied request allocates and frees its coroutine frames and
    // buffers; with glibc's default trimming the heap shrinks after each burst
    // and grows again (page faults) on the next. Freed memory stays for reuse.
    // (The agent's own builds use jemalloc, which ignores these; builds with
    // a sanitizer or without jemalloc use glibc's allocator.)
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TOP_PAD, 1024 * 1024);

    // A peer that closes its socket must give a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    int status = 1;
    auto dispatched = velder::platform::start_service_ctrl_dispatcher(
        velder::platform::kServiceName, [&](std::vector<std::string> service_args) {
            status = velder::app::exit_status(velder::app::service_main(std::move(service_args), std::move(*parsed)));
        });
    if (!dispatched) {
        std::fprintf(stderr, "%s\n", dispatched.error().text.c_str());
        return 1;
    }
    return status;
}
