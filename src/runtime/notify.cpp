#include "runtime/notify.hpp"

#include <utility>

namespace velder::runtime {

void Notify::notify_one() {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
        pending_ = true;
    } else {
        waiters_.wake_front();
    }
}

bool Notify::try_take() {
    std::lock_guard lock(m_);
    return std::exchange(pending_, false);
}

boost::asio::awaitable<void> Notify::notified() {
    {
        std::lock_guard lock(m_);
        if (std::exchange(pending_, false)) co_return;
    }
    co_await waiters_.wait([this](auto&) { return std::exchange(pending_, false); });
}

boost::asio::awaitable<bool> Notify::notified_quietly() {
    {
        std::lock_guard lock(m_);
        if (std::exchange(pending_, false)) co_return true;
    }
    auto taken = co_await waiters_.wait_quietly([this](auto&) { return std::exchange(pending_, false); });
    co_return taken.has_value();
}

}  // namespace velder::runtime
