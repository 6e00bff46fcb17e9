#pragma once
// The error of an assessment step: a display text and nothing else. Callers
// only log it or wrap it in a text of their own.
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "runtime/time.hpp"

namespace velder::assessment {

struct BoxedError {
    std::string text;

    BoxedError() = default;
    explicit BoxedError(std::string t) : text(std::move(t)) {}
    const std::string& display() const noexcept { return text; }
    bool operator==(const BoxedError&) const = default;
};

template <class T>
using Boxed = tl::expected<T, BoxedError>;

inline tl::unexpected<BoxedError> boxed(std::string text) { return tl::unexpected(BoxedError(std::move(text))); }

// Clocks the gathering reads, replaceable in tests: the monotonic clock paces
// attempts and platform probes, the wall clock dates cache entries.
using MonotonicClock = std::function<runtime::Clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline MonotonicClock system_monotonic_clock() {
    return [] { return runtime::Clock::now(); };
}
inline WallClock system_wall_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace velder::assessment
