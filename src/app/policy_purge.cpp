#include "app/policy_purge.hpp"

#include "caching/directive_cache.hpp"
#include "caching/purge.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velder::app {

void start_policy_purge_task(const boost::asio::any_io_executor& ex, bool disable_directive_cache) {
    VELDER_LOG_INFO("korvel_velder", "Starting the expired cached policies purge thread");
    // With the cache disabled this purges a no-op cache of its own, as
    // every user of a disabled cache gets.
    caching::spawn_purge_task(ex, caching::directive_cache(disable_directive_cache),
                              runtime::Interval(ex, caching::kDirectivePurgePeriod));
}

}  // namespace velder::app
