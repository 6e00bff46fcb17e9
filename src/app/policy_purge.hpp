#pragma once
// The start of the periodic purge of expired directives.
#include <boost/asio/any_io_executor.hpp>

namespace velder::app {

// Logs "Starting the expired cached policies purge thread" (info, target
// korvel_velder) and spawns the purge loop over the directive cache (its
// own no-op cache when `disable_directive_cache` is set), detached, ticking
// every 300 s. Returns at once.
void start_policy_purge_task(const boost::asio::any_io_executor& ex, bool disable_directive_cache);

}  // namespace velder::app
