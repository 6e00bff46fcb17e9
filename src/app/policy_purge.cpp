#include "app/policy_purge.hpp"

#include "logging/log.hpp"

namespace velder::app {

void start_policy_purge_task(const boost::asio::any_io_executor& ex, bool disable_directive_cache) {
    VELDER_LOG_INFO("korvel_velder", "Starting the expired cached policies purge thread");
    // Seam: the directive cache and its purge loop come with the caches.
    // Then: take directive_cache(disable_directive_cache), make an
    // runtime::Interval(ex, kPolicyPurgePeriod) and spawn
    // purge_loop(interval, cache) with its handle dropped at once.
    (void)ex;
    (void)disable_directive_cache;
}

}  // namespace velder::app
