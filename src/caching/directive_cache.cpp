#include "caching/directive_cache.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "logging/log.hpp"
#include "net/hex.hpp"
#include "runtime/once_cell.hpp"

namespace velder::caching {

namespace {

constexpr std::string_view kLogTarget = "korvel_caching::directive_cache";

// Fetched once: an implicit fetch on every digest costs a provider look-up.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) throw std::runtime_error("SHA-256 is not available");
        return fetched;
    }();
    return md;
}

std::string sha256_upper_hex(std::string_view text) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, sha256_md(), nullptr) != 1 || size != 32) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return net::hex_encode(std::span<const std::uint8_t>(digest.data(), size), net::HexCase::Upper);
}

runtime::OnceCell<DirectiveCacheHandle>& directive_cache_cell() {
    // Never destroyed: the cache lives as long as the process.
    static auto* cell = new runtime::OnceCell<DirectiveCacheHandle>();
    return *cell;
}

}  // namespace

DirectiveCacheHandle directive_cache(bool disabled) {
    if (disabled) {
        return make_cache_handle<DirectiveTtlCache>(
            std::make_unique<NoopTtlCache<std::string, SharedDirective>>());
    }
    return directive_cache_cell().get_or_init(
        [] { return make_cache_handle<DirectiveTtlCache>(std::make_unique<DirectiveTtlMap>()); });
}

std::string directive_cache_key_text(const directive::DirectiveRequest& request, const AssessmentTexts& assessments) {
    std::string text;
    text.reserve(256 + assessments.agent.size() + (assessments.workload ? assessments.workload->size() : 0));
    directive::append_directive_request_json(text, request);
    text += ':';
    text += assessments.agent;
    text += ':';
    if (assessments.workload) text += *assessments.workload;
    return text;
}

std::string directive_cache_key(const directive::DirectiveRequest& request, const AssessmentTexts& assessments) {
    std::string key = sha256_upper_hex(directive_cache_key_text(request, assessments));
    // The assessment texts hold signed STS headers (session tokens included)
    // and attested documents: only the request text is shown.
    VELDER_LOG_DEBUG(kLogTarget, "Hashed {}:***REDACTED***:{} using SHA256 => {}",
                     directive::directive_request_to_json(request), assessments.workload ? "***REDACTED***" : "",
                     key);
    return key;
}

boost::asio::awaitable<std::optional<SharedDirective>> lookup_cached_directive(DirectiveCacheHandle cache,
                                                                           std::string key) {
    auto locked = co_await cache->read();
    const SharedDirective* hit = locked->get(key);
    if (hit == nullptr) co_return std::nullopt;
    co_return *hit;
}

namespace {

// The entry a thread found last, and in which map: a worker looks the same
// key up request after request. While the map has seen no insert or purge
// since, the entry is where it was and only its expiry is to be judged
// again, without hashing the key. The handle's owner tells one cache from
// another (an address could be reused once a cache is gone).
struct LastDirectiveHit {
    std::weak_ptr<LockedCache<DirectiveTtlCache>> owner;
    const DirectiveTtlMap* map = nullptr;
    std::uint64_t changes = 0;
    std::string key;
    const TtlCacheEntry<SharedDirective>* entry = nullptr;
};

[[gnu::noinline]] LastDirectiveHit& last_directive_hit() {
    thread_local LastDirectiveHit last;
    return last;
}

}  // namespace

std::optional<SharedDirective> try_lookup_cached_directive(const DirectiveCacheHandle& cache, const std::string& key) {
    auto locked = cache->try_read();
    if (!locked) return std::nullopt;
    const DirectiveTtlCache& any = **locked;
    if (typeid(any) != typeid(DirectiveTtlMap)) {
        const SharedDirective* hit = any.get(key);
        if (hit == nullptr) return std::nullopt;
        return *hit;
    }
    const auto& map = static_cast<const DirectiveTtlMap&>(any);
    LastDirectiveHit& last = last_directive_hit();
    if (last.entry != nullptr && last.map == &map && last.changes == map.changes() && !last.owner.owner_before(cache) &&
        !cache.owner_before(last.owner) && last.key == key) {
        if (!(map.now() < last.entry->expires_at)) return std::nullopt;
        return last.entry->value;
    }
    const TtlCacheEntry<SharedDirective>* entry = map.get_entry(key);
    if (entry == nullptr) return std::nullopt;
    // Emptied first: a throw on the way leaves a memo that matches nothing.
    last.entry = nullptr;
    last.owner = cache;
    last.map = &map;
    last.changes = map.changes();
    last.key = key;
    last.entry = entry;
    return entry->value;
}

boost::asio::awaitable<void> cache_directive(DirectiveCacheHandle cache, std::string key,
                                             directive::VelderDirective d,
                                             std::optional<std::uint64_t> ttl_seconds, WallTime now) {
    if (!ttl_seconds) co_return;
    const WallTime expires_at = expiry_after(now, *ttl_seconds);
    auto locked = co_await cache->write();
    locked->insert(std::move(key), std::make_shared<const directive::VelderDirective>(std::move(d)), expires_at);
}

}  // namespace velder::caching
