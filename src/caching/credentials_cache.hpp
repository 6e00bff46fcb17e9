#pragma once
// The process-wide credentials cache: (circumstances of a credentials
// request, credential name) -> the credential record received, kept for the
// time-to-live of the response.
//
//   auto cache = credentials_cache();                      // on the runtime
//   auto ctx = make_credentials_request_context(directive_id, assessments, collected);
//   auto found = co_await lookup_cached_credentials(cache, ctx, names);
//   if (found.size() != names.size()) {
//       ... ask the control plane (records + ttl) ...
//       co_await cache_credentials(cache, make_credentials_request_context(...), records, ttl);
//   }
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "caching/assessment_texts.hpp"
#include "caching/cache_handle.hpp"
#include "caching/seeded_hash.hpp"
#include "caching/ttl_cache.hpp"
#include "caching/wall_clock.hpp"
#include "types/collected_http_data.hpp"
#include "types/variable.hpp"

namespace velder::caching {

// The data collected from a client's request for the directive's collect
// requests; null when none was collected. Shared, compared by value.
using SharedCollectedData = std::shared_ptr<const std::vector<types::CollectedHttpData>>;

// The circumstances of one credentials request, shared by every key built
// from one look-up pass or one response. Made by
// make_credentials_request_context, which fills in the digest.
struct CredentialsRequestContext {
    std::string directive_id;
    std::string agent_assessment;                    // compact JSON
    std::optional<std::string> workload_assessment;  // compact JSON, when there was one
    SharedCollectedData collected_data;
    // The four fields hashed once under a process-wide random seed: a key's
    // hash takes this instead of the assessment texts (which run to kilobytes
    // on a cloud host), and outside input still cannot pick collisions.
    std::uint64_t digest = 0;

    // Deep: the collected data by value, element by element.
    friend bool operator==(const CredentialsRequestContext& a, const CredentialsRequestContext& b);
};

std::shared_ptr<const CredentialsRequestContext> make_credentials_request_context(std::string directive_id,
                                                                                  const AssessmentTexts& assessments,
                                                                                  SharedCollectedData collected_data);

struct CredentialsCacheKey {
    std::shared_ptr<const CredentialsRequestContext> request_context;
    std::string credential_name;

    // Equal names and the same context object or equal contexts.
    friend bool operator==(const CredentialsCacheKey& a, const CredentialsCacheKey& b);
};

// The context's four fields in order.
void hash_append(SipHasher& h, const CredentialsRequestContext& c) noexcept;
// The context's digest, then the name.
void hash_append(SipHasher& h, const CredentialsCacheKey& k) noexcept;

using CredentialsTtlMap = TtlMap<CredentialsCacheKey, types::ReceivedCredential>;
using CredentialsCacheHandle = CacheHandle<CredentialsTtlMap>;

inline constexpr std::chrono::seconds kCredentialsPurgePeriod{60};

// A new reference to the process-wide cache. The first call creates it and
// starts its purge task (every 60 s) on `ex`; concurrent first callers wait
// for that one creation.
CredentialsCacheHandle credentials_cache(const boost::asio::any_io_executor& ex);
// The same on the current runtime (runtime::Runtime::current()); a first use
// without a runtime is a programming error (std::logic_error).
CredentialsCacheHandle credentials_cache();

// Copies of the current records for `names`, in name order; names without a
// current entry are left out. One read-lock section per name. With `at`,
// "current" is judged at that reading of the map's clock rather than at each
// look-up's own: the look-ups of one request agree on what has expired.
boost::asio::awaitable<std::vector<types::ReceivedCredential>> lookup_cached_credentials(
    CredentialsCacheHandle cache, std::shared_ptr<const CredentialsRequestContext> context,
    std::vector<std::string> names, std::optional<WallTime> at = std::nullopt);

// How long what some look-ups found stays as found: while the cache's
// generation is `changes` and its clock reads before `expires_at`.
struct CredentialsStamp {
    std::optional<std::uint64_t> changes;  // none: nothing looked up yet
    WallTime expires_at = WallTime::max();
    bool consistent = true;  // false: the look-ups saw different generations
};

// Copies of the current records for every one of `names`, in name order,
// when the read lock can be had now and each name has a current entry; none
// otherwise. One lock section, no waiting: for the requests whose credentials
// are all cached. With `stamp`, a hit is noted in it. `at` as for
// lookup_cached_credentials.
std::optional<std::vector<types::ReceivedCredential>> try_lookup_all_cached_credentials(
    const CredentialsCacheHandle& cache, const std::shared_ptr<const CredentialsRequestContext>& context,
    std::span<const std::string> names, CredentialsStamp* stamp = nullptr, std::optional<WallTime> at = std::nullopt);

// Whether what the look-ups of `stamp` found is still there as found (at
// `at`, when given, else now). Takes no lock: `cache` must be the cache the
// look-ups were made in.
bool stamp_holds(const CredentialsCacheHandle& cache, const CredentialsStamp& stamp,
                 std::optional<WallTime> at = std::nullopt);

// Stores each record under (context, the record's own name) until now + ttl
// (saturating), replacing what was there. One write-lock section per record.
boost::asio::awaitable<void> cache_credentials(CredentialsCacheHandle cache,
                                               std::shared_ptr<const CredentialsRequestContext> context,
                                               std::vector<types::ReceivedCredential> records,
                                               std::uint64_t ttl_seconds, WallTime now = wall_now());

}  // namespace velder::caching
