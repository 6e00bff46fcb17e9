#include "controlplane/registration_state.hpp"

#include <atomic>
#include <utility>

namespace velder::controlplane {

boost::asio::awaitable<ControlPlaneState::Locked> ControlPlaneState::lock() {
    auto guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), *this);
}

ControlPlaneState::Locked::~Locked() {
    if (!guard_.owns_lock()) return;  // moved from
    const ControlPlaneSlots& s = state_->slots_;
    if (s.command_channel && s.tenancy && s.token) state_->all_filled_.store(true, std::memory_order_release);
}

ControlPlaneState& control_plane_state() {
    // Never destroyed: tasks may still lock it while the process exits.
    static ControlPlaneState* const state = new ControlPlaneState();
    return *state;
}

namespace {

class RegistrationChecker final : public RegistrationChecking {
public:
    boost::asio::awaitable<bool> velder_is_registered() override {
        if (control_plane_state().all_filled()) co_return true;
        auto state = co_await control_plane_state().lock();
        co_return state->command_channel && state->tenancy && state->token;
    }
};

std::atomic<bool> registered{false};

}  // namespace

std::unique_ptr<RegistrationChecking> new_registration_checker() { return std::make_unique<RegistrationChecker>(); }

bool registered_flag() noexcept { return registered.load(std::memory_order_acquire); }

void set_registered_flag() noexcept { registered.store(true, std::memory_order_release); }

}  // namespace velder::controlplane
