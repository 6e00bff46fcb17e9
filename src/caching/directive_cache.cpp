#include "caching/directive_cache.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "base/share.hpp"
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

// The entries a thread found last: a worker looks the same few keys up
// request after request. While the cache's generation stays, no writer has
// come since and an entry is as it was: only its expiry is to be judged
// again, without the lock (whose words every worker would write) and
// without hashing the key. The directive is handed out through a share of
// the thread's own, so that the requests of one worker count their
// references on a line no other worker writes; it keeps the cache's share,
// and with it the directive, alive.
struct DirectiveMemo {
    std::uint64_t cache = 0;  // the cache's id; 0: empty
    std::uint64_t generation = 0;
    // Valid while a handle of the cache with that id is held.
    const DirectiveTtlMap* map = nullptr;
    std::string key;
    SharedDirective value;
    WallTime expires_at;
};

constexpr std::size_t kDirectiveMemos = 4;

struct DirectiveMemos {
    std::array<DirectiveMemo, kDirectiveMemos> slots;
    std::size_t next = 0;  // the slot to fill next, in turn
};

[[gnu::noinline]] DirectiveMemos& directive_memos() {
    thread_local DirectiveMemos memos;
    return memos;
}

}  // namespace

std::optional<SharedDirective> try_lookup_cached_directive(const DirectiveCacheHandle& cache, const std::string& key) {
    DirectiveMemos& memos = directive_memos();
    const std::uint64_t generation = cache->generation();
    for (const DirectiveMemo& memo : memos.slots) {
        if (memo.cache == cache->id() && memo.generation == generation && memo.key == key) {
            if (!(memo.map->now() < memo.expires_at)) return std::nullopt;
            return memo.value;
        }
    }
    auto locked = cache->try_read();
    if (!locked) return std::nullopt;
    const DirectiveTtlCache& any = **locked;
    if (typeid(any) != typeid(DirectiveTtlMap)) {
        const SharedDirective* hit = any.get(key);
        if (hit == nullptr) return std::nullopt;
        return *hit;
    }
    const auto& map = static_cast<const DirectiveTtlMap&>(any);
    const TtlCacheEntry<SharedDirective>* entry = map.get_entry(key);
    if (entry == nullptr) return std::nullopt;
    // The slot of an older entry under this key, else the next in turn.
    DirectiveMemo* slot = nullptr;
    for (DirectiveMemo& memo : memos.slots)
        if (memo.cache == cache->id() && memo.key == key) slot = &memo;
    if (slot == nullptr) {
        slot = &memos.slots[memos.next];
        memos.next = (memos.next + 1) % kDirectiveMemos;
    }
    DirectiveMemo& memo = *slot;
    // Emptied first: a throw on the way leaves a memo that matches nothing.
    memo.cache = 0;
    memo.value.reset();
    memo.generation = cache->generation();
    memo.map = &map;
    memo.key = key;
    memo.expires_at = entry->expires_at;
    memo.value = base::share_counted_apart(entry->value);
    memo.cache = cache->id();
    return memo.value;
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
