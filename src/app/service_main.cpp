#include "app/service_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "app/agent.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "net/byte_stream.hpp"
#include "runtime/runtime.hpp"

namespace velder::app {

AgentResult service_main(std::vector<std::string> args, types::VelderExternalArgs parsed) {
    (void)args;
    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::exception& e) {
        // No logger exists yet. _Exit: the main thread still waits in the
        // dispatcher, so no static destructors may run under it.
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::_Exit(1);
    }

    // Each connection worker's watch of its workloads' ends: a descriptor
    // per worker, opened with the runtime, not with a first connection.
    for (std::size_t i = 0; i < rt->worker_count(); ++i) (void)net::open_peer_end_watches(rt->next_connection_executor());

    AgentResult result;
    try {
        result = runtime::block_on(*rt, run_agent(std::move(parsed)));
    } catch (const std::exception& e) {
        // A fault in the body itself (not in a task): end like a failed body,
        // so that the supervisor restarts the agent.
        result = agent_error(std::string("the agent body panicked with message \"") + e.what() + "\"");
    }

    // Cancels every task still running and waits for the blocking pool; the
    // logger outlives it.
    rt.reset();
    // Nothing fails any more: the counts of repeated failure lines still
    // held back are written now.
    logging::write_held_lines(true);

    if (!result) VELDER_LOG_ERROR("korvel_velder", "{}{}", kNonRecoverableErrorPrefix, result.error().display());
    return result;
}

}  // namespace velder::app
