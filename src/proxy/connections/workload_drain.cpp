#include "proxy/connections/workload_drain.hpp"

#include <vector>

#include "runtime/time.hpp"

namespace velder::proxy {

void WorkloadDrain::Member::leave() noexcept {
    if (auto drain = std::exchange(drain_, nullptr)) drain->left(id_);
}

WorkloadDrain::Joined WorkloadDrain::join(OnPhase on_phase) {
    std::lock_guard lock(m_);
    const std::uint64_t id = next_id_++;
    members_.emplace(id, std::move(on_phase));
    // Read under the lock that advance() sets it under: a member either
    // sees the new phase here or is among those told of it.
    return {Member(shared_from_this(), id), phase_.load(std::memory_order_acquire)};
}

DrainPhase WorkloadDrain::phase() const noexcept { return phase_.load(std::memory_order_acquire); }

std::size_t WorkloadDrain::members() const {
    std::lock_guard lock(m_);
    return members_.size();
}

void WorkloadDrain::stop() { advance(DrainPhase::stopping); }

void WorkloadDrain::end() { advance(DrainPhase::ended); }

void WorkloadDrain::advance(DrainPhase to) {
    std::vector<OnPhase> told;
    {
        std::lock_guard lock(m_);
        if (phase_.load(std::memory_order_acquire) >= to) return;
        phase_.store(to, std::memory_order_release);
        told.reserve(members_.size());
        for (const auto& [id, on_phase] : members_) {
            if (on_phase) told.push_back(on_phase);
        }
    }
    for (const auto& on_phase : told) on_phase(to);
}

void WorkloadDrain::left(std::uint64_t id) noexcept {
    bool empty = false;
    OnPhase gone;  // destroyed outside the lock: it may hold the last reference to its owner's state
    {
        std::lock_guard lock(m_);
        auto it = members_.find(id);
        if (it == members_.end()) return;
        gone = std::move(it->second);
        members_.erase(it);
        empty = members_.empty();
    }
    if (empty) emptied_.notify_one();
}

boost::asio::awaitable<bool> WorkloadDrain::wait_until_empty(runtime::Clock::time_point deadline) {
    for (;;) {
        if (members() == 0) co_return true;
        if (runtime::Clock::now() >= deadline) co_return false;
        // A notification left over from an earlier emptying only costs one more look.
        auto woken = co_await runtime::until(emptied_.notified(), runtime::sleep_until(deadline));
        if (!woken) co_return members() == 0;
    }
}

}  // namespace velder::proxy
