#pragma once
// How the workload's traffic ends when the agent stops: the listeners close,
// connections finish the request they have begun and take no further one,
// and after the drain time whatever is still open (a tunnel, a slow request)
// is ended, so that no request is answered after the last events are sent.
//
//   auto drain = std::make_shared<WorkloadDrain>();          // one per agent run
//   auto [member, phase] = drain->join([ex, state](DrainPhase p) {
//       boost::asio::post(ex, [state, p] { state->on_phase(p); });  // called from the stopping thread
//   });
//   ...
//   drain->stop();                                          // the shutdown handler
//   bool drained = co_await drain->wait_until_empty(runtime::Clock::now() + 5s);
//   drain->end();
//
// Every listener, connection and tunnel is a member for as long as it lives
// (the member leaves when its guard goes); the drain counts them. A member
// hears of each later phase through its callback, called from the thread
// that changes the phase, outside the drain's lock; it may run after the
// member has left, so it holds only what it needs to find out.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/notify.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {

enum class DrainPhase : std::uint8_t {
    serving,   // as usual
    stopping,  // no new connection or request; requests under way finish
    ended,     // the drain is over: whatever is still open ends now
};

class WorkloadDrain : public std::enable_shared_from_this<WorkloadDrain> {
public:
    using OnPhase = std::function<void(DrainPhase)>;

    // Membership of one listener, connection or tunnel; leaves when it goes.
    class Member {
    public:
        Member() = default;
        Member(std::shared_ptr<WorkloadDrain> drain, std::uint64_t id) noexcept : drain_(std::move(drain)), id_(id) {}
        Member(Member&& o) noexcept : drain_(std::move(o.drain_)), id_(o.id_) {}
        Member& operator=(Member&& o) noexcept {
            if (this != &o) {
                leave();
                drain_ = std::move(o.drain_);
                id_ = o.id_;
            }
            return *this;
        }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        ~Member() { leave(); }

    private:
        void leave() noexcept;
        std::shared_ptr<WorkloadDrain> drain_;
        std::uint64_t id_ = 0;
    };

    struct Joined {
        Member member;
        DrainPhase phase;  // when it joined; the callback hears only of later ones
    };

    // Made through std::make_shared (members hold the drain).
    WorkloadDrain() = default;
    WorkloadDrain(const WorkloadDrain&) = delete;
    WorkloadDrain& operator=(const WorkloadDrain&) = delete;

    Joined join(OnPhase on_phase);

    DrainPhase phase() const noexcept;
    bool stopping() const noexcept { return phase() != DrainPhase::serving; }
    std::size_t members() const;

    // serving -> stopping, then stopping or serving -> ended; a phase is
    // never left for an earlier one, and each is announced once.
    void stop();
    void end();

    // True once no member is left; false when `deadline` came first.
    boost::asio::awaitable<bool> wait_until_empty(runtime::Clock::time_point deadline);

private:
    void advance(DrainPhase to);
    void left(std::uint64_t id) noexcept;

    mutable std::mutex m_;
    std::atomic<DrainPhase> phase_{DrainPhase::serving};
    std::uint64_t next_id_ = 1;                 // under m_
    std::map<std::uint64_t, OnPhase> members_;  // under m_
    runtime::Notify emptied_;
};

// One listener, connection or tunnel in `drain` (none: not in any), told of
// the phases from now on by `on_phase`. Empty member when `drain` is empty.
inline WorkloadDrain::Joined join_drain(const std::shared_ptr<WorkloadDrain>& drain, WorkloadDrain::OnPhase on_phase) {
    if (!drain) return {WorkloadDrain::Member(), DrainPhase::serving};
    return drain->join(std::move(on_phase));
}

}  // namespace velder::proxy
