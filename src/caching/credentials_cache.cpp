#include "caching/credentials_cache.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "caching/purge.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace velder::caching {

namespace {

bool same_collected_data(const SharedCollectedData& a, const SharedCollectedData& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

// The seed of the contexts' digests: one per process, drawn at first use.
const HashSeed& context_digest_seed() {
    static const HashSeed seed = HashSeed::random();
    return seed;
}

runtime::OnceCell<CredentialsCacheHandle>& credentials_cache_cell() {
    // Never destroyed: the cache lives as long as the process.
    static auto* cell = new runtime::OnceCell<CredentialsCacheHandle>();
    return *cell;
}

}  // namespace

// Outside the unnamed namespace so that it does not hide the other overloads.
static void hash_append(SipHasher& h, const types::CollectedHttpData& d) noexcept {
    hash_append(h, static_cast<std::uint8_t>(d.location));
    hash_append(h, d.path.segments.size());
    for (const auto& s : d.path.segments) hash_append(h, s);
    hash_append(h, d.value);
}

bool operator==(const CredentialsRequestContext& a, const CredentialsRequestContext& b) {
    return a.directive_id == b.directive_id && a.agent_assessment == b.agent_assessment &&
           a.workload_assessment == b.workload_assessment && same_collected_data(a.collected_data, b.collected_data);
}

bool operator==(const CredentialsCacheKey& a, const CredentialsCacheKey& b) {
    if (a.credential_name != b.credential_name) return false;
    if (a.request_context == b.request_context) return true;
    if (!a.request_context || !b.request_context) return false;
    return *a.request_context == *b.request_context;
}

void hash_append(SipHasher& h, const CredentialsRequestContext& c) noexcept {
    hash_append(h, c.directive_id);
    hash_append(h, c.agent_assessment);
    hash_append(h, c.workload_assessment);
    hash_append(h, c.collected_data != nullptr);
    if (c.collected_data) {
        hash_append(h, c.collected_data->size());
        for (const auto& d : *c.collected_data) hash_append(h, d);
    }
}

void hash_append(SipHasher& h, const CredentialsCacheKey& k) noexcept {
    hash_append(h, k.request_context != nullptr);
    if (k.request_context) hash_append(h, k.request_context->digest);
    hash_append(h, k.credential_name);
}

std::shared_ptr<const CredentialsRequestContext> make_credentials_request_context(std::string directive_id,
                                                                                  const AssessmentTexts& assessments,
                                                                                  SharedCollectedData collected_data) {
    CredentialsRequestContext context{std::move(directive_id), assessments.agent, assessments.workload,
                                      std::move(collected_data)};
    SipHasher h(context_digest_seed());
    hash_append(h, context);
    context.digest = h.finish();
    return std::make_shared<const CredentialsRequestContext>(std::move(context));
}

CredentialsCacheHandle credentials_cache(const boost::asio::any_io_executor& ex) {
    return credentials_cache_cell().get_or_init([&ex] {
        auto handle = make_cache_handle(std::make_unique<CredentialsTtlMap>());
        spawn_purge_task(ex, handle, runtime::Interval(ex, kCredentialsPurgePeriod));
        return handle;
    });
}

CredentialsCacheHandle credentials_cache() {
    if (const CredentialsCacheHandle* existing = credentials_cache_cell().get()) return *existing;
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) throw std::logic_error("the credentials cache is first used outside the runtime");
    return credentials_cache(rt->executor());
}

boost::asio::awaitable<std::vector<types::ReceivedCredential>> lookup_cached_credentials(
    CredentialsCacheHandle cache, std::shared_ptr<const CredentialsRequestContext> context,
    std::vector<std::string> names, std::optional<WallTime> at) {
    std::vector<types::ReceivedCredential> found;
    found.reserve(names.size());
    for (auto& name : names) {
        const CredentialsCacheKey key{context, std::move(name)};
        auto locked = co_await cache->read();
        const CredentialsTtlMap& map = *locked;
        if (const auto* hit = map.get_entry(key, at ? *at : map.now())) found.push_back(hit->value);
    }
    co_return found;
}

std::optional<std::vector<types::ReceivedCredential>> try_lookup_all_cached_credentials(
    const CredentialsCacheHandle& cache, const std::shared_ptr<const CredentialsRequestContext>& context,
    std::span<const std::string> names, CredentialsStamp* stamp, std::optional<WallTime> at) {
    auto locked = cache->try_read();
    if (!locked) return std::nullopt;
    const CredentialsTtlMap& map = **locked;
    const WallTime now = at ? *at : map.now();
    std::vector<types::ReceivedCredential> found;
    found.reserve(names.size());
    CredentialsCacheKey key{context, {}};
    WallTime earliest = WallTime::max();
    for (const auto& name : names) {
        key.credential_name = name;
        const auto* hit = map.get_entry(key, now);
        if (hit == nullptr) return std::nullopt;
        found.push_back(hit->value);
        earliest = std::min(earliest, hit->expires_at);
    }
    if (stamp != nullptr) {
        // Stable while the read lock is held.
        const std::uint64_t generation = cache->generation();
        if (stamp->changes && *stamp->changes != generation) stamp->consistent = false;
        stamp->changes = generation;
        stamp->expires_at = std::min(stamp->expires_at, earliest);
    }
    return found;
}

bool stamp_holds(const CredentialsCacheHandle& cache, const CredentialsStamp& stamp, std::optional<WallTime> at) {
    if (!stamp.consistent) return false;
    // Without the lock: an unchanged generation means no writer came since.
    if (stamp.changes && *stamp.changes != cache->generation()) return false;
    return (at ? *at : cache->unlocked().now()) < stamp.expires_at;
}

boost::asio::awaitable<void> cache_credentials(CredentialsCacheHandle cache,
                                               std::shared_ptr<const CredentialsRequestContext> context,
                                               std::vector<types::ReceivedCredential> records,
                                               std::uint64_t ttl_seconds, WallTime now) {
    const WallTime expires_at = expiry_after(now, ttl_seconds);
    for (auto& record : records) {
        CredentialsCacheKey key{context, record.name};
        auto locked = co_await cache->write();
        locked->insert(std::move(key), std::move(record), expires_at);
    }
}

}  // namespace velder::caching
