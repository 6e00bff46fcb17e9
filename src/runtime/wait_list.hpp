#pragma once
// The one suspension mechanism behind every primitive of the kit: a FIFO list
// of suspended coroutines, guarded by the owner's mutex. A waiter is completed
// exactly once, either by the owner (wake) or by the cancellation of the
// waiting coroutine (which then sees operation_aborted). Completions are always
// posted to the waiter's own executor, never run inline, so a waker may hold
// its lock while waking and a coroutine never resumes on a foreign strand.
//
// Cancellation is emitted on the waiter's strand (TaskHandle::abort and Select
// take care of that), and the awaitable's handler clears its cancellation slot
// when it is invoked, so a cancel handler only ever runs while its entry is
// parked or its completion is still on the way, i.e. while the owner is alive.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/fifo_vector.hpp"
#include "runtime/parked.hpp"

namespace velder::runtime::detail {

// A type-erased completion handler (any_completion_handler of Boost 1.81
// recurses on move assignment, so the kit keeps its own).
class Resumer {
public:
    virtual ~Resumer() = default;
    virtual void resume(boost::system::error_code ec) = 0;
};

template <class H>
class ResumerOf final : public Resumer {
public:
    explicit ResumerOf(H h) : h_(std::move(h)) {}
    void resume(boost::system::error_code ec) override { std::move(h_)(ec); }

private:
    H h_;
};

template <class Payload = std::monostate>
class WaitList {
    struct Entry;
    using EntryPtr = std::shared_ptr<Entry>;
    using Handler = std::unique_ptr<Resumer>;

    struct Entry final : Parked {
        WaitList* list = nullptr;
        ParkedRegistry* registry = nullptr;
        Payload payload;
        boost::asio::any_io_executor executor;
        Handler handler;
        bool waiting = false;

        void abandon() noexcept override { list->abandon(this); }
    };

public:
    // `m` guards the list and the owner's state. `on_cancel` runs with `m` held
    // after a waiter was removed by cancellation (a fair lock re-grants then).
    explicit WaitList(std::mutex& m, std::function<void()> on_cancel = {})
        : m_(&m), on_cancel_(std::move(on_cancel)) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Waiters still parked belong to an owner that is being destroyed under
    // them (a misuse, except at process end); they are dropped, not resumed.
    ~WaitList() {
        for (auto& e : entries_) {
            unpark(*e);
            Handler dropped = std::move(e->handler);  // breaks the entry <-> frame cycle
        }
    }

    // Suspends the calling coroutine. Once it is suspended, `ready(payload)` is
    // called with `m` held: true completes the wait at once, false parks it
    // until woken. Returns the payload as the waker left it; throws
    // operation_aborted when the coroutine is cancelled while parked.
    template <class Ready>
    boost::asio::awaitable<Payload> wait(Ready ready, Payload payload = {}) {
        auto entry = make_entry(std::move(payload));
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(boost::system::error_code)>(initiation(entry, ready),
                                                                              boost::asio::use_awaitable);
        co_return std::move(entry->payload);
    }

    // The same, but a wait cancelled while parked gives nothing instead of
    // throwing: for a race whose losers are cancelled every time (an
    // exception costs far more than the wait).
    template <class Ready>
    boost::asio::awaitable<std::optional<Payload>> wait_quietly(Ready ready, Payload payload = {}) {
        auto entry = make_entry(std::move(payload));
        auto [ec] = co_await boost::asio::async_initiate<
            const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>&, void(boost::system::error_code)>(
            initiation(entry, ready), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::move(entry->payload);
    }

    // The functions below are called with `m` held.
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    Payload& front_payload() { return entries_.front()->payload; }

    void wake_front(boost::system::error_code ec = {}) {
        EntryPtr e = std::move(entries_.front());
        entries_.pop_front();
        unpark(*e);
        deliver(e, ec);
    }

    void wake_all() {
        while (!entries_.empty()) wake_front();
    }

    // Wakes every waiter in FIFO order after letting `f` edit its payload.
    template <class F>
    void wake_all(F f) {
        while (!entries_.empty()) {
            f(entries_.front()->payload);
            wake_front();
        }
    }

private:
    EntryPtr make_entry(Payload payload) {
        auto entry = std::make_shared<Entry>();
        entry->list = this;
        entry->payload = std::move(payload);
        return entry;
    }

    // With use_awaitable and g++ 12 the initiation object is destroyed twice
    // (the initiating coroutine is destroyed while suspended), so it may only
    // hold references and plain pointers, never an owning copy.
    template <class Ready>
    auto initiation(EntryPtr& entry, Ready& ready) {
        return [this, &entry, &ready](auto handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            entry->executor = boost::asio::get_associated_executor(handler);
            entry->handler = std::make_unique<ResumerOf<decltype(handler)>>(std::move(handler));
            ParkedRegistry& registry = ParkedRegistry::of(entry->executor);
            std::unique_lock lock(*m_);
            if (ready(entry->payload)) {
                deliver(entry, {});
                return;
            }
            entry->waiting = true;
            entries_.push_back(entry);
            if (registry.add(entry)) entry->registry = &registry;
            if (slot.is_connected()) {
                slot.assign([this, entry](boost::asio::cancellation_type) { cancel(entry); });
            }
        };
    }

    static void unpark(Entry& e) {
        e.waiting = false;
        if (e.registry) e.registry->remove(&e);
        e.registry = nullptr;
    }

    // The posted function owns the handler (not the entry): if the context
    // goes away before it runs, dropping it unwinds the coroutine, whereas an
    // entry kept alive by the coroutine's own frame would be a leaked cycle.
    static void deliver(const EntryPtr& e, boost::system::error_code ec) {
        boost::asio::post(e->executor, [h = std::move(e->handler), ec]() mutable { h->resume(ec); });
    }

    void cancel(const EntryPtr& e) {
        std::lock_guard lock(*m_);
        if (!e->waiting) return;  // already woken: its completion is on the way
        entries_.erase(std::find(entries_.begin(), entries_.end(), e));
        unpark(*e);
        if (on_cancel_) on_cancel_();
        deliver(e, boost::asio::error::operation_aborted);
    }

    void abandon(Entry* e) noexcept {
        Handler dropped;
        {
            std::lock_guard lock(*m_);
            if (!e->waiting) return;
            e->waiting = false;
            e->registry = nullptr;  // the registry already let go of it
            entries_.erase(std::find_if(entries_.begin(), entries_.end(),
                                        [e](const EntryPtr& p) { return p.get() == e; }));
            dropped = std::move(e->handler);
            if (on_cancel_) on_cancel_();
        }
        // `dropped` dies here, outside the lock: it unwinds the coroutine.
    }

    std::mutex* m_;
    std::function<void()> on_cancel_;
    // Not a std::deque: every Notify, lock and task has a list, mostly empty.
    FifoVector<EntryPtr> entries_;
};

}  // namespace velder::runtime::detail
