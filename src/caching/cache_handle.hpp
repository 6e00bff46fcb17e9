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
        return WriteLocked(std::move(*guard), cache_.get());
    }

private:
    runtime::AsyncRwLock lock_;
    std::unique_ptr<C> cache_;
};

template <class C>
using CacheHandle = std::shared_ptr<LockedCache<C>>;

template <class C>
CacheHandle<C> make_cache_handle(std::unique_ptr<C> cache) {
    return std::make_shared<LockedCache<C>>(std::move(cache));
}

}  // namespace velder::caching
