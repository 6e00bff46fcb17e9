#pragma once
// Time-to-live caches: every entry carries an absolute expiry on the wall
// clock. A look-up never returns an expired entry but does not remove it
// either; a purge task (caching/purge.hpp) removes expired entries once per
// period, so reads never change the map.
//
//   TtlMap<std::string, Directive> m;                 // or TtlMap<K, V>(clock) in tests
//   m.insert("k", d, expiry_after(wall_now(), 300));
//   if (const Directive* hit = m.get("k")) use(*hit); // borrowed: copy what you keep
//
// Callers hold the cache's lock (caching/cache_handle.hpp): the write lock
// for insert and purge_expired, at least the read lock for the rest.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "caching/seeded_hash.hpp"
#include "caching/wall_clock.hpp"

namespace velder::caching {

template <class V>
struct TtlCacheEntry {
    V value;
    WallTime expires_at;   // expired from this time on
    WallTime inserted_at;  // kept for inspection; nothing reads it
};

template <class K, class V>
class TtlCache {
public:
    using key_type = K;
    using mapped_type = V;

    virtual ~TtlCache() = default;

    // Stores the entry, replacing value and expiry of an equal key (the key
    // already stored stays). An expiry in the past is stored all the same.
    virtual void insert(K key, V value, WallTime expires_at) = 0;
    // The value while now < its expiry; never removes anything.
    virtual const V* get(const K& key) const = 0;
    // Every stored entry, expired ones that no purge has removed included.
    virtual std::size_t len() const = 0;
    virtual bool is_empty() const = 0;
    // The current entries' keys and values, in the map's own order.
    virtual std::vector<const K*> keys() const = 0;
    virtual std::vector<const V*> values() const = 0;
    // Removes every entry with expires_at <= now, judged on one clock reading.
    virtual void purge_expired() = 0;
};

template <class K, class V, class Hash = SeededHash<K>, class Eq = std::equal_to<K>>
class TtlMap final : public TtlCache<K, V> {
public:
    // An empty map with a fresh random hash seed.
    explicit TtlMap(WallClockFn clock = wall_now) : clock_(std::move(clock)), map_(0, make_hash()) {}

    void insert(K key, V value, WallTime expires_at) override {
        const WallTime now = clock_();
        auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value), expires_at, now);
        if (!inserted) it->second = Entry{std::move(value), expires_at, now};
    }

    const V* get(const K& key) const override {
        const auto* entry = get_entry(key);
        return entry == nullptr ? nullptr : &entry->value;
    }

    // The current entry under `key` with its expiry, as get.
    const TtlCacheEntry<V>* get_entry(const K& key) const { return get_entry(key, clock_()); }
    // The same judged at `now` (a reading of this map's clock taken earlier):
    // look-ups that must agree with one another pass one reading.
    const TtlCacheEntry<V>* get_entry(const K& key, WallTime now) const {
        auto it = map_.find(key);
        if (it == map_.end() || !(now < it->second.expires_at)) return nullptr;
        return &it->second;
    }

    // The map's clock, which dates its entries.
    WallTime now() const { return clock_(); }

    std::size_t len() const override { return map_.size(); }
    bool is_empty() const override { return map_.empty(); }

    std::vector<const K*> keys() const override {
        std::vector<const K*> out;
        for (const auto& [k, e] : map_)
            if (clock_() < e.expires_at) out.push_back(&k);
        return out;
    }

    std::vector<const V*> values() const override {
        std::vector<const V*> out;
        for (const auto& [k, e] : map_)
            if (clock_() < e.expires_at) out.push_back(&e.value);
        return out;
    }

    void purge_expired() override {
        const WallTime now = clock_();
        std::erase_if(map_, [now](const auto& kv) { return kv.second.expires_at <= now; });
    }

private:
    using Entry = TtlCacheEntry<V>;

    static Hash make_hash() {
        if constexpr (std::is_same_v<Hash, SeededHash<K>>) {
            return Hash{HashSeed::random()};
        } else {
            return Hash{};
        }
    }

    WallClockFn clock_;
    std::unordered_map<K, Entry, Hash, Eq> map_;
};

// Stores nothing: every look-up misses. Serves when directive caching is off.
template <class K, class V>
class NoopTtlCache final : public TtlCache<K, V> {
public:
    void insert(K, V, WallTime) override {}
    const V* get(const K&) const override { return nullptr; }
    std::size_t len() const override { return 0; }
    bool is_empty() const override { return true; }
    std::vector<const K*> keys() const override { return {}; }
    std::vector<const V*> values() const override { return {}; }
    void purge_expired() override {}
};

}  // namespace velder::caching
