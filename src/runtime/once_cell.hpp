#pragma once
// A cell written at most once, then read without locking.
//
//   OnceCell<Options> cell;
//   cell.set(opts);                                   // error (value back) when already set
//   const Options* o = cell.get();                    // null while empty
//   const Config& c = cell.get_or_init([] { return load(); });              // blocking callers
//   const Gatherer& g = co_await cell.async_get_or_init(build_gatherer);     // coroutines
//
// Initialisation runs once even when callers race: the others wait (a thread
// blocks in get_or_init, a coroutine is suspended in async_get_or_init) and
// then see the value. When the initialiser throws, or its coroutine is
// cancelled, the cell stays empty and the next waiting caller initialises.
// Initialise a given cell through one of the two functions only: a blocking
// and an asynchronous initialiser do not exclude each other.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "runtime/mutex.hpp"

namespace velder::runtime {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

    // Stores `v` when the cell is empty; otherwise gives `v` back.
    tl::expected<void, T> set(T v) {
        std::lock_guard lock(store_);
        if (ready_.load(std::memory_order_relaxed)) return tl::unexpected(std::move(v));
        value_.emplace(std::move(v));
        ready_.store(true, std::memory_order_release);
        return {};
    }

    // `init()` returns T; exceptions propagate to the caller that ran it.
    template <class F>
    const T& get_or_init(F&& init) {
        if (const T* v = get()) return *v;
        std::lock_guard lock(sync_init_);
        if (const T* v = get()) return *v;
        (void)set(std::invoke(std::forward<F>(init)));
        return *get();
    }

    // `init()` returns awaitable<T>. The result converts to const T&.
    template <class F>
    boost::asio::awaitable<std::reference_wrapper<const T>> async_get_or_init(F init) {
        if (const T* v = get()) co_return std::cref(*v);
        auto guard = co_await async_init_.lock();
        if (const T* v = get()) co_return std::cref(*v);
        (void)set(co_await std::invoke(init));
        co_return std::cref(*get());
    }

private:
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
    std::mutex store_;
    std::mutex sync_init_;
    AsyncMutex async_init_;
};

}  // namespace velder::runtime
