#include "logging/line_throttle.hpp"

#include <ctime>
#include <utility>

namespace velder::logging {

namespace {

// The counter slot of the calling thread: threads take slots in turn as they
// first count. Out of line, as a thread_local must be read from coroutines
// (runtime.hpp).
[[gnu::noinline]] std::size_t slot_of_this_thread() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace

std::chrono::nanoseconds coarse_monotonic_now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::optional<std::uint64_t> LineThrottle::count(std::uint64_t n) noexcept {
    if (n != 0) slots_[slot_of_this_thread() % kSlots].count.fetch_add(n, std::memory_order_relaxed);
    const std::int64_t now = clock_().count();
    std::int64_t due = next_line_at_.load(std::memory_order_relaxed);
    if (now < due) return std::nullopt;
    if (!next_line_at_.compare_exchange_strong(due, now + interval_, std::memory_order_relaxed)) return std::nullopt;
    std::uint64_t counted = 0;
    for (auto& slot : slots_) counted += slot.count.exchange(0, std::memory_order_relaxed);
    if (counted == 0) return std::nullopt;
    return counted;
}

void LineThrottle::reset() noexcept {
    for (auto& slot : slots_) slot.count.store(0, std::memory_order_relaxed);
    next_line_at_.store(INT64_MIN, std::memory_order_relaxed);
}

std::optional<std::string> RepeatedLines::line_for(std::string_view text) {
    const std::int64_t now = clock_().count();
    std::lock_guard lock(m_);
    ++seen_;
    Entry* entry = nullptr;
    for (auto& e : entries_)
        if (e.text == text) entry = &e;
    if (entry == nullptr) {
        if (entries_.size() < kTexts) {
            entry = &entries_.emplace_back();
        } else {
            entry = &entries_.front();
            for (auto& e : entries_)
                if (e.last_seen < entry->last_seen) entry = &e;
        }
        // A text not seen before (or no longer followed) is written as it is.
        *entry = Entry{std::string(text), now + interval_, 0, seen_};
        return entry->text;
    }
    entry->last_seen = seen_;
    ++entry->repeats;
    if (now < entry->next_line_at) return std::nullopt;
    entry->next_line_at = now + interval_;
    return entry->text + " (" + std::to_string(std::exchange(entry->repeats, 0)) + " times since the last such line)";
}

}  // namespace velder::logging
