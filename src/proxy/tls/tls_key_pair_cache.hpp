#pragma once
// The per-host key pairs of decrypted tunnels, shared by every tunnel of the
// process. Keyed by the CONNECT host byte for byte (no case folding, no
// port); an entry expires with the earliest notAfter of its chain and is
// renewed ahead of that on use.
//
//   auto cache = init_key_pair_cache(executor);   // process-wide; starts the daily purge
//   auto pair = co_await get_or_create_key_pair(cache, host, control_plane, request, threshold);
//
// No lock is held while a key is generated or the control plane is called;
// two tunnels missing the same host both create a pair and the later insert
// wins.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "caching/cache_handle.hpp"
#include "caching/ttl_cache.hpp"
#include "caching/wall_clock.hpp"
#include "controlplane/control_plane_client.hpp"
#include "directive/directive_request.hpp"
#include "proxy/tls/cert_chain_fetching.hpp"
#include "proxy/tls/tls_error.hpp"
#include "proxy/tls/tls_key_pair.hpp"

namespace velder::proxy {

using KeyPairCacheEntry = caching::TtlCacheEntry<TlsDecryptionKeyPair>;
// The map's own entry keeps only the value, so each value carries its times.
using KeyPairTtlCache = caching::TtlCache<std::string, KeyPairCacheEntry>;

struct TlsKeyPairCache {
    caching::CacheHandle<KeyPairTtlCache> map;
    caching::WallClockFn clock = caching::wall_now;  // "now" for expiry and renewal
};
using KeyPairCacheHandle = std::shared_ptr<TlsKeyPairCache>;

inline constexpr std::chrono::seconds kKeyPairPurgePeriod{86400};

// The process-wide cache, created on first use together with its purge task
// (spawned detached on `ex`, every 86400 s).
KeyPairCacheHandle init_key_pair_cache(const boost::asio::any_io_executor& ex);

// A cache of its own, without a purge task (tests, or a caller that purges).
KeyPairCacheHandle new_key_pair_cache(caching::WallClockFn clock = caching::wall_now);

// How a missing pair is made; production: create_key_pair_and_cert_chain.
using KeyPairCreator = std::function<boost::asio::awaitable<KeyPairResult>()>;

// The cached pair for `host` (renewed when due), else a new one. A failed
// renewal keeps the cached pair; a failed creation gives its error. A pair
// that cannot be cached is still given, for this one tunnel.
boost::asio::awaitable<KeyPairResult> get_or_create_key_pair(
    KeyPairCacheHandle cache, std::string host, std::shared_ptr<controlplane::ControlPlaneClient> control_plane,
    directive::DirectiveRequest request, std::optional<std::uint64_t> cert_refresh_threshold);

// The same with the creation step given.
boost::asio::awaitable<KeyPairResult> get_or_create_key_pair(KeyPairCacheHandle cache, std::string host,
                                                             KeyPairCreator create,
                                                             std::optional<std::uint64_t> cert_refresh_threshold);

// A copy of the unexpired entry for `host` (read lock).
boost::asio::awaitable<std::optional<KeyPairCacheEntry>> lookup_key_pair(KeyPairCacheHandle cache,
                                                                         std::string host);

// With a threshold T: due from expires_at - T on (a T reaching before the
// clock's earliest time counts as due now). Without: due once now is past
// inserted_at + 0.8 x (expires_at - inserted_at), the product in float.
bool key_pair_needs_renewal(const KeyPairCacheEntry& entry, std::optional<std::uint64_t> threshold,
                            caching::WallTime now);

// The earliest notAfter of the chain, as a time and as Unix seconds; an
// empty chain or a certificate that does not parse is an error.
struct ChainExpiry {
    caching::WallTime at;  // saturated at the clock's range (notAfter 9999 and the like)
    std::int64_t unix_seconds = 0;
};
tl::expected<ChainExpiry, std::string> cert_chain_expiry(const std::vector<DerBytes>& chain);

// Stores the pair until its chain's expiry (write lock).
boost::asio::awaitable<tl::expected<void, std::string>> cache_key_pair(KeyPairCacheHandle cache,
                                                                       std::string host, TlsDecryptionKeyPair pair);

inline constexpr const char* kNoExpiryMessage = "No valid expiration time found for key pair or certificate chain.";

}  // namespace velder::proxy
