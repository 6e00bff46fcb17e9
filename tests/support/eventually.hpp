#pragma once
// Polling a condition that another thread or process makes true.
#include <chrono>
#include <functional>
#include <thread>

namespace velder::support {

// Polls `done` every `poll` until it holds (true) or `timeout` has passed (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace velder::support
