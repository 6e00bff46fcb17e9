#pragma once
// A cache shared between tasks: a reference-counted handle to a fair
// asynchronous read-write lock that owns one cache. Reads take the shared
// lock and see the cache as const; insert and purge take the exclusive lock.
// A waiting writer holds back readers that arrive after it, so a stream of
// look-ups cannot starve the purge task.
//
//   CacheHandle<TtlCache<std::string, V>> h = make_cache_handle<TtlCache<std::string, V>>(
//       std::make_unique<TtlMap<std::string, V>>());
//   { auto c = co_await h->read();  if (auto* v = c->get(k)) copy = *v; }
//   { auto c = co_await h->write(); c->insert(k, v, expiry); }
// Keep lock sections short: copy out what you need and let the guard go
// before awaiting anything else.
//
// A reader that kept a copy of what it found may check without the lock
// whether that is still current: every write guard bumps the cache's
// generation before it can change anything, so an unchanged generation
// (read with acquire, which no reader writes) means no writer came since.
//   { auto c = h->try_read(); seen = h->generation(); copy = ...; }
//   ... later: if (h->generation() == seen) use(copy);
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/rw_lock.hpp"

namespace velder::caching {

template <class C>
class LockedCache {
public:
    // Access to the cache while a guard is held; the lock goes with it.
    template <class Guard, class Access>
    class Locked {
    public:
        Locked(Guard guard, Access* cache) : guard_(std::move(guard)), cache_(cache) {}
        Access& operator*() const noexcept { return *cache_; }
        Access* operator->() const noexcept { return cache_; }
        void unlock() noexcept {
            guard_.unlock();
            cache_ = nullptr;
        }

    private:
        Guard guard_;
        Access* cache_;
    };
    using ReadLocked = Locked<runtime::AsyncReadGuard, const C>;
    using WriteLocked = Locked<runtime::AsyncWriteGuard, C>;

    explicit LockedCache(std::unique_ptr<C> cache) : cache_(std::move(cache)) {}
    LockedCache(const LockedCache&) = delete;
    LockedCache& operator=(const LockedCache&) = delete;

    boost::asio::awaitable<ReadLocked> read() {
        auto guard = co_await lock_.read();
        co_return ReadLocked(std::move(guard), cache_.get());
    }

    boost::asio::awaitable<WriteLocked> write() {
        auto guard = co_await lock_.write();
        bump_generation();
        co_return WriteLocked(std::move(guard), cache_.get());
    }

    // Without waiting; empty when the lock cannot be had now (also when a
    // writer is queued, for a read).
    std::optional<ReadLocked> try_read() {
        auto guard = lock_.try_read();
        if (!guard) return std::nullopt;
        return ReadLocked(std::move(*guard), cache_.get());
    }
    std::optional<WriteLocked> try_write() {
        auto guard = lock_.try_write();
        if (!guard) return std::nullopt;
        bump_generation();
        return WriteLocked(std::move(*guard), cache_.get());
    }

    // How many write guards were granted: stable while a read guard is held.
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    // Tells this cache from every other of the process (an address may be
    // reused once a cache is gone); never 0.
    std::uint64_t id() const noexcept { return id_; }
    // The cache without its lock: only for what never changes once it is
    // made (a map's clock). Everything else needs a guard.
    const C& unlocked() const noexcept { return *cache_; }

private:
    // With the write lock held, so one writer at a time.
    void bump_generation() noexcept {
        generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    static std::uint64_t next_id() noexcept {
        static std::atomic<std::uint64_t> made{0};
        return made.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    runtime::AsyncRwLock lock_;
    std::unique_ptr<C> cache_;
    const std::uint64_t id_ = next_id();
    // On a line of its own: the lock's words change at every locked
    // access, and readers of the generation should not see them travel.
    alignas(64) std::atomic<std::uint64_t> generation_{0};
};

template <class C>
using CacheHandle = std::shared_ptr<LockedCache<C>>;

template <class C>
CacheHandle<C> make_cache_handle(std::unique_ptr<C> cache) {
    return std::make_shared<LockedCache<C>>(std::move(cache));
}

}  // namespace velder::caching
