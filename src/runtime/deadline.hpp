#pragma once
// A time limit on each operation of an object (a stream's reads and writes)
// for the price of a couple of stores per operation: one timer per object, no
// coroutine spawned and nothing thrown per operation.
//
//   Deadline deadline([this] { socket.close(); });   // what ends a late operation
//   auto ex = co_await this_coro::executor;
//   if (!deadline.arm(Deadline::Slot::read, ex, 120s)) { /* expired before */ }
//   auto r = co_await read();                         // aborted by the close once 120 s pass
//   if (deadline.disarm(Deadline::Slot::read)) { /* the limit passed: timed out */ }
//
// An operation only stores its due time. A single watchdog wait, started by
// the first operation, wakes at the earliest due time it knows of; when an
// operation still running is past its due time it runs the expiry action
// once (the object is finished from then on), else it waits again for what
// remains, or stops when nothing runs. So a stream that is busy costs one
// timer wait per limit's length, not one per operation.
//
// The watchdog runs on the executor of the operation that started its wait,
// so the action never races with that operation's coroutine; the operations
// of one object must run on one strand at a time (one task, or tasks that
// hand the object over to each other). Arming from another executor moves
// the watchdog there, unless both run on a context that only one thread runs
// (a runtime worker's), where the watchdog cannot run beside the operation
// wherever it is bound.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/time.hpp"

namespace velder::runtime {

class Deadline {
public:
    // The operations that may run at the same time: one read and one write.
    enum class Slot : std::size_t { read = 0, write = 1 };

    // `on_expiry` runs at most once, on the watchdog's executor, never after
    // the destructor has returned. It must not call back into the Deadline.
    explicit Deadline(std::function<void()> on_expiry);
    // Stops the watchdog: a pending wait is cancelled and never runs the action.
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // An operation in `slot` starts, to end within `limit` (saturating: a
    // limit beyond the clock's range never ends); `ex` is the executor of the
    // coroutine that awaits it. False when the deadline has already expired
    // (nothing is armed then; the operation should not start).
    bool arm(Slot slot, const boost::asio::any_io_executor& ex, Clock::duration limit);
    // The operation in `slot` ended. True when the deadline has expired (the
    // action ran, during this operation or before).
    bool disarm(Slot slot);
    bool expired() const;

    // Runs `op` (not started yet: awaitables start when awaited) as the
    // operation in `slot`, within `limit`. Gives `timed_out` instead when the
    // deadline had expired before, or when `op` failed (its `ec` set) once
    // the deadline expired: what completed counts even when the limit passed
    // meanwhile.
    template <class Result>
    boost::asio::awaitable<Result> within(Slot slot, Clock::duration limit, boost::asio::awaitable<Result> op,
                                          Result timed_out) {
        const auto ex = co_await boost::asio::this_coro::executor;
        if (!arm(slot, ex, limit)) co_return timed_out;
        Result r = co_await std::move(op);
        if (disarm(slot) && r.ec) co_return timed_out;
        co_return r;
    }

private:
    struct State;
    static void start_wait(const std::shared_ptr<State>& state, const boost::asio::any_io_executor& ex,
                           Clock::time_point at);
    static void on_wake(const std::shared_ptr<State>& state, std::uint64_t generation);

    std::function<void()> on_expiry_;  // moved into the state when it is made
    std::shared_ptr<State> state_;     // made by the first arm: an unused object costs no timer
};

}  // namespace velder::runtime
