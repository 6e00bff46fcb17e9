#include "http/h2_buffer_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace velder::http {

H2BufferBudget::H2BufferBudget(std::size_t bound, std::atomic<std::int64_t>* buffered)
    : bound_(bound), buffered_(buffered != nullptr ? buffered : &own_buffered_) {}

std::size_t H2BufferBudget::take(std::size_t want, std::size_t leave) noexcept {
    const std::size_t limit = bound_ > leave ? bound_ - leave : 0;
    std::size_t now = reserved_.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t room = now < limit ? limit - now : 0;
        const std::size_t n = std::min(want, room);
        if (n == 0) return 0;
        if (reserved_.compare_exchange_weak(now, now + n, std::memory_order_relaxed)) {
            std::size_t peak = peak_.load(std::memory_order_relaxed);
            while (now + n > peak && !peak_.compare_exchange_weak(peak, now + n, std::memory_order_relaxed)) {
            }
            return n;
        }
    }
}

void H2BufferBudget::overdraw(std::size_t bytes) noexcept {
    const std::size_t now = reserved_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void H2BufferBudget::give(std::size_t bytes) {
    if (bytes == 0) return;
    // Sequentially consistent with wait(): either this sees the waiter, or
    // the waiter sees the room.
    const std::size_t now = reserved_.fetch_sub(bytes) - bytes;
    if (release_hook_) {
        std::size_t peak = peak_.load(std::memory_order_relaxed);
        if (peak >= now + release_step_ && peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) {
            release_hook_();
        }
    }
    if (now < bound_) pass_on();
}

void H2BufferBudget::pass_on() {
    if (waiting_.load() == 0) return;
    const std::size_t now = reserved_.load();
    if (now >= bound_) return;
    // Woken oldest first, as many as the room may serve (at least one): the
    // others stay queued rather than all racing for the same bytes.
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(m_);
        std::size_t room = bound_ - now;
        while (!waiters_.empty() && (woken.empty() || room > 0)) {
            room -= std::min(room, waiters_.front().want);
            woken.push_back(std::move(waiters_.front().wake));
            waiters_.pop_front();
        }
        waiting_.store(waiters_.size());
    }
    for (auto& wake : woken) wake();
}

std::optional<std::uint64_t> H2BufferBudget::wait(std::size_t want, std::function<void()> wake) {
    std::lock_guard lock(m_);
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(Waiter{ticket, want, std::move(wake)});
    waiting_.store(waiters_.size());
    if (reserved_.load() < bound_) {
        // Room came back since the caller looked.
        waiters_.pop_back();
        waiting_.store(waiters_.size());
        return std::nullopt;
    }
    return ticket;
}

void H2BufferBudget::on_large_release(std::size_t step, std::function<void()> hook) {
    release_step_ = std::max<std::size_t>(step, 1);
    release_hook_ = std::move(hook);
}

void H2BufferBudget::cancel(std::uint64_t ticket) {
    std::lock_guard lock(m_);
    std::erase_if(waiters_, [ticket](const Waiter& w) { return w.ticket == ticket; });
    waiting_.store(waiters_.size(), std::memory_order_relaxed);
}

}  // namespace velder::http
