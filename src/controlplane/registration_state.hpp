#pragma once
// Where the agent stands with the control plane.
//
// ControlPlaneState: the process-wide record of what the agent has obtained
// so far (the authenticated command channel, the tenancy, the access token),
// behind one exclusive asynchronous lock. Slots are filled once and only ever
// replaced, never emptied. Hold the lock for short copies or replacements
// only, never across network work:
//
//   { auto state = co_await control_plane_state().lock();
//     state->tenancy = std::make_shared<const Tenancy>(t); }
//
// The registered flag: false at start, set once by registration, read by
// /health without a lock.
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/mutex.hpp"

namespace velder::controlplane {

// Defined with the command channel, the tenancy and the token store; this
// record only holds them.
class BearerTokenService;
struct Tenancy;
struct StoredToken;

struct ControlPlaneSlots {
    // Shared with each call that copies it out; the service guards itself.
    std::shared_ptr<BearerTokenService> command_channel;
    std::shared_ptr<const Tenancy> tenancy;
    std::shared_ptr<const StoredToken> token;
};

class ControlPlaneState {
public:
    // The slots while the lock is held; releases the lock when it dies.
    class Locked {
    public:
        Locked(runtime::AsyncMutexGuard guard, ControlPlaneState& state) noexcept
            : guard_(std::move(guard)), state_(&state) {}
        Locked(Locked&&) noexcept = default;
        Locked& operator=(Locked&&) = delete;
        // Notes, before the lock goes, whether every slot is now filled.
        ~Locked();
        ControlPlaneSlots* operator->() const noexcept { return &state_->slots_; }
        ControlPlaneSlots& operator*() const noexcept { return state_->slots_; }

    private:
        runtime::AsyncMutexGuard guard_;
        ControlPlaneState* state_;
    };

    ControlPlaneState() = default;
    ControlPlaneState(const ControlPlaneState&) = delete;
    ControlPlaneState& operator=(const ControlPlaneState&) = delete;

    // Waits for the lock (waiters are served in arrival order).
    boost::asio::awaitable<Locked> lock();

    // True once all three slots have been filled (they stay so: slots are
    // never emptied). Read without the lock: every proxied request asks.
    bool all_filled() const noexcept { return all_filled_.load(std::memory_order_acquire); }

private:
    runtime::AsyncMutex mutex_;
    ControlPlaneSlots slots_;
    std::atomic<bool> all_filled_{false};
};

// The one record, created empty on first use and never destroyed.
ControlPlaneState& control_plane_state();

// Whether the agent counts as registered with the control plane.
class RegistrationChecking {
public:
    virtual ~RegistrationChecking() = default;
    // True when all three slots of the ControlPlaneState are filled.
    virtual boost::asio::awaitable<bool> velder_is_registered() = 0;
};

// The production checker: no state of its own, it consults control_plane_state().
std::unique_ptr<RegistrationChecking> new_registration_checker();

// The registered flag shown by /health.
bool registered_flag() noexcept;
// Called by registration once it has succeeded; the flag never goes back.
void set_registered_flag() noexcept;

}  // namespace velder::controlplane
