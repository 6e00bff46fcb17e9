#pragma once
// The process-wide directive cache: directive key -> the directive the control
// plane sent, kept for the time-to-live of its response.
//
//   auto cache = directive_cache(args->disable_directive_cache);
//   auto key = directive_cache_key(request, assessments);
//   if (auto hit = co_await lookup_cached_directive(cache, key)) return *hit;  // shared, immutable
//   ... ask the control plane ...
//   co_await cache_directive(cache, directive_cache_key(request, assessments), d, ttl);
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "caching/assessment_texts.hpp"
#include "caching/cache_handle.hpp"
#include "caching/ttl_cache.hpp"
#include "caching/wall_clock.hpp"
#include "directive/directive.hpp"
#include "directive/directive_request.hpp"

namespace velder::caching {

// Entries are immutable and shared: a hit hands out a reference, not a copy
// (requests keep it alive past the entry's expiry or purge).
using SharedDirective = std::shared_ptr<const directive::VelderDirective>;
using DirectiveTtlCache = TtlCache<std::string, SharedDirective>;
using DirectiveTtlMap = TtlMap<std::string, SharedDirective>;
using DirectiveCacheHandle = CacheHandle<DirectiveTtlCache>;

// Start-up runs the directive cache's purge task at this period.
inline constexpr std::chrono::seconds kDirectivePurgePeriod{300};

// disabled: a new no-op cache behind its own lock, shared with nobody (every
// call makes another). Otherwise a new reference to the process-wide cache,
// created empty on first use. The purge task is not started here.
DirectiveCacheHandle directive_cache(bool disabled);

// request JSON + ":" + agent JSON + ":" + (workload JSON or nothing).
std::string directive_cache_key_text(const directive::DirectiveRequest& request, const AssessmentTexts& assessments);

// SHA-256 of the key text as 64 upper-case hex digits. Logs the hashing at
// debug level with the assessment texts masked (they carry signed cloud
// credentials and attested documents).
std::string directive_cache_key(const directive::DirectiveRequest& request, const AssessmentTexts& assessments);

// The current directive under `key`, shared, if any (read lock).
boost::asio::awaitable<std::optional<SharedDirective>> lookup_cached_directive(
    DirectiveCacheHandle cache, std::string key);

// The current directive under `key`, shared, when the read lock can be had
// now and holds one; none otherwise (a miss or a busy lock: the caller then
// awaits lookup_cached_directive or asks the control plane).
std::optional<SharedDirective> try_lookup_cached_directive(const DirectiveCacheHandle& cache, const std::string& key);

// Stores `d` (the caller's copy, then immutable) under `key` until now + ttl (saturating at the largest
// time) when a time-to-live came with the response; without one, nothing is
// stored. A ttl of 0 stores an entry that is expired at once (write lock).
boost::asio::awaitable<void> cache_directive(DirectiveCacheHandle cache, std::string key,
                                             directive::VelderDirective d,
                                             std::optional<std::uint64_t> ttl_seconds, WallTime now = wall_now());

}  // namespace velder::caching
