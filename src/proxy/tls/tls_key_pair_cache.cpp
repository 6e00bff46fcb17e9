#include "proxy/tls/tls_key_pair_cache.hpp"

#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "caching/purge.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/byte_string_form.hpp"
#include "runtime/time.hpp"
#include "tls/openssl.hpp"

namespace velder::proxy {

namespace asio = boost::asio;
using caching::WallTime;
using Nanos = std::chrono::nanoseconds;

namespace {

// With the control plane unreachable every tunnel whose key pair is due for
// renewal fails to renew it: one line a second, with the count.
logging::RepeatedLines& renewal_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

using KeyPairTtlMap = caching::TtlMap<std::string, KeyPairCacheEntry>;


// Nanoseconds since the epoch in a wider type, so that sums and differences
// of far-apart times cannot overflow.
__int128 wide_ns(WallTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }

WallTime saturated_time(__int128 ns) {
    constexpr auto lo = std::numeric_limits<Nanos::rep>::min();
    constexpr auto hi = std::numeric_limits<Nanos::rep>::max();
    if (ns <= lo) return WallTime::min();
    if (ns >= hi) return WallTime::max();
    return WallTime(std::chrono::duration_cast<WallTime::duration>(Nanos(static_cast<Nanos::rep>(ns))));
}

tl::expected<std::int64_t, std::string> not_after_seconds(const DerBytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return tl::make_unexpected(tls::take_error_strings("the certificate does not parse"));
    tls::X509Ptr owned(cert);
    if (p != der.data() + der.size()) return tl::make_unexpected(std::string("trailing data after the certificate"));
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
        return tl::make_unexpected(tls::take_error_strings("the certificate's notAfter is invalid"));
    }
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

tl::expected<ChainExpiry, std::string> cert_chain_expiry(const std::vector<DerBytes>& chain) {
    std::optional<std::int64_t> earliest;
    for (const auto& der : chain) {
        auto secs = not_after_seconds(der);
        if (!secs) return tl::make_unexpected(std::move(secs.error()));
        if (!earliest || *secs < *earliest) earliest = *secs;
    }
    if (!earliest) return tl::make_unexpected(std::string(kNoExpiryMessage));
    return ChainExpiry{saturated_time(static_cast<__int128>(*earliest) * 1'000'000'000), *earliest};
}

bool key_pair_needs_renewal(const KeyPairCacheEntry& entry, std::optional<std::uint64_t> threshold, WallTime now) {
    const __int128 now_ns = wide_ns(now);
    const __int128 expires_ns = wide_ns(entry.expires_at);
    if (threshold) {
        const __int128 point = expires_ns - static_cast<__int128>(*threshold) * 1'000'000'000;
        // Before the clock's earliest time: renew now.
        if (point < std::numeric_limits<Nanos::rep>::min()) return true;
        return now_ns >= point;
    }
    const __int128 inserted_ns = wide_ns(entry.inserted_at);
    const __int128 lifetime = expires_ns > inserted_ns ? expires_ns - inserted_ns : 0;
    const auto whole = static_cast<std::int64_t>(lifetime / 1'000'000'000);
    const auto nanos = static_cast<std::int64_t>(lifetime % 1'000'000'000);
    // Single precision on purpose: the renewal point is defined that way.
    const float secs = static_cast<float>(whole) + static_cast<float>(nanos) / 1e9f;
    const float scaled = secs * 0.8f;
    const __int128 scaled_ns = static_cast<__int128>(std::llround(static_cast<double>(scaled) * 1e9));
    return now_ns > inserted_ns + scaled_ns;
}

KeyPairCacheHandle new_key_pair_cache(caching::WallClockFn clock) {
    auto cache = std::make_shared<TlsKeyPairCache>();
    cache->clock = clock;
    cache->map = caching::make_cache_handle<KeyPairTtlCache>(std::make_unique<KeyPairTtlMap>(std::move(clock)));
    return cache;
}

KeyPairCacheHandle init_key_pair_cache(const asio::any_io_executor& ex) {
    static std::mutex mutex;
    static KeyPairCacheHandle cache;
    std::lock_guard lock(mutex);
    if (!cache) {
        cache = new_key_pair_cache();
        caching::spawn_purge_task(ex, cache->map, runtime::Interval(ex, kKeyPairPurgePeriod));
    }
    return cache;
}

asio::awaitable<std::optional<KeyPairCacheEntry>> lookup_key_pair(KeyPairCacheHandle cache, std::string host) {
    auto map = co_await cache->map->read();
    if (const KeyPairCacheEntry* entry = map->get(host)) co_return *entry;
    co_return std::nullopt;
}

asio::awaitable<tl::expected<void, std::string>> cache_key_pair(KeyPairCacheHandle cache, std::string host,
                                                                TlsDecryptionKeyPair pair) {
    auto expiry = cert_chain_expiry(pair.cert_chain);
    if (!expiry) co_return tl::make_unexpected(std::move(expiry.error()));
    VELDER_LOG_INFO(kTlsDecryptionLogTarget, "Caching key pair for {}, expiring at {}.", host, expiry->unix_seconds);
    auto map = co_await cache->map->write();
    KeyPairCacheEntry entry{std::move(pair), expiry->at, cache->clock()};
    map->insert(std::move(host), std::move(entry), expiry->at);
    co_return tl::expected<void, std::string>{};
}

asio::awaitable<KeyPairResult> get_or_create_key_pair(KeyPairCacheHandle cache, std::string host,
                                                      KeyPairCreator create,
                                                      std::optional<std::uint64_t> cert_refresh_threshold) {
    auto found = co_await lookup_key_pair(cache, host);
    if (!found) {
        VELDER_LOG_INFO(kTlsDecryptionLogTarget, "No cached key-pair found for {}. Trying to create a new one.", host);
        auto created = co_await create();
        if (!created) co_return created;
        auto stored = co_await cache_key_pair(cache, host, *created);
        if (!stored) {
            VELDER_LOG_WARN(kTlsDecryptionLogTarget, "Failed to cache new TLS decryption key pair for {}: {}.", host,
                            stored.error());
        }
        co_return created;
    }

    VELDER_LOG_INFO(kTlsDecryptionLogTarget, "Cached key-pair found for {}.", host);
    if (key_pair_needs_renewal(*found, cert_refresh_threshold, cache->clock())) {
        auto renewed = co_await create();
        if (!renewed) {
            VELDER_LOG_SPACED(renewal_lines(), logging::Level::warn, kTlsDecryptionLogTarget,
                              "Unable to proactively renew TLS decryption key pair",
                              "Unable to proactively renew TLS decryption key pair: {}. Using the cached key pair.",
                              error_text(renewed.error()));
            co_return std::move(found->value);
        }
        auto stored = co_await cache_key_pair(cache, host, *renewed);
        if (!stored) {
            VELDER_LOG_WARN(kTlsDecryptionLogTarget,
                            "Failed to cache proactively refreshed TLS decryption key pair for {}: {}.", host,
                            stored.error());
        }
        co_return renewed;
    }

    if (logging::enabled(logging::Level::trace)) {
        for (const auto& cert : found->value.cert_chain) {
            VELDER_LOG_DEBUG(kTlsDecryptionLogTarget, "Using cert: \n{}\n", byte_string_form(cert));
        }
    }
    co_return std::move(found->value);
}

asio::awaitable<KeyPairResult> get_or_create_key_pair(KeyPairCacheHandle cache, std::string host,
                                                      std::shared_ptr<controlplane::ControlPlaneClient> control_plane,
                                                      directive::DirectiveRequest request,
                                                      std::optional<std::uint64_t> cert_refresh_threshold) {
    KeyPairCreator create = [host, control_plane = std::move(control_plane),
                             request = std::move(request)]() -> asio::awaitable<KeyPairResult> {
        co_return co_await create_key_pair_and_cert_chain(host, control_plane, request);
    };
    co_return co_await get_or_create_key_pair(std::move(cache), std::move(host), std::move(create),
                                              cert_refresh_threshold);
}

}  // namespace velder::proxy
