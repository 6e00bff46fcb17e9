#pragma once
// A wake-up signal between tasks: notify_one() wakes one waiting coroutine or,
// when nobody waits, keeps one pending signal that the next notified() takes
// at once (several notifications without a waiter still leave one signal).
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace velder::runtime {

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    boost::asio::awaitable<void> notified();
    // The same, but cancelled it gives false instead of throwing (the
    // pending signal stays for the next waiter); true: a signal was taken.
    boost::asio::awaitable<bool> notified_quietly();
    // Takes the pending signal without waiting; false when there was none.
    bool try_take();

private:
    std::mutex m_;
    bool pending_ = false;
    detail::WaitList<> waiters_{m_};
};

}  // namespace velder::runtime
