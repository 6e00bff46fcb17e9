#pragma once
// The purge task of a cache: removes expired entries once per period, under
// the write lock, for the life of the process.
//
//   spawn_purge_task(ex, handle, runtime::Interval(ex, kDirectivePurgePeriod));
// The interval's ticks are anchored at its creation: the first purge runs as
// soon as the task does, and ticks missed while the task waited (for the
// lock, say) come back to back until it has caught up.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "caching/cache_handle.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace velder::caching {

// Never returns (ends only when its task is dropped).
template <class C>
boost::asio::awaitable<void> purge_loop(CacheHandle<C> handle, runtime::Interval interval) {
    for (;;) {
        co_await interval.tick();
        auto cache = co_await handle->write();
        cache->purge_expired();
    }
}

// Starts purge_loop as a detached task and returns at once. Create the
// interval just before the call: its creation time anchors the schedule.
template <class C>
void spawn_purge_task(const boost::asio::any_io_executor& ex, CacheHandle<C> handle, runtime::Interval interval) {
    runtime::spawn(ex, purge_loop<C>(std::move(handle), std::move(interval))).detach();
}

}  // namespace velder::caching
