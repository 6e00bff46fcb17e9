#include "logging/line_throttle.hpp"

#include <ctime>
#include <utility>

#include "logging/logger.hpp"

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

namespace {

// Every RepeatedLines of the process. Never destroyed: instances that are
// function statics leave it as they end, whatever the order.
struct Registry {
    std::mutex m;
    std::vector<RepeatedLines*> all;  // under m
};

Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

}  // namespace

RepeatedLines::RepeatedLines(ThrottleClock clock, std::chrono::nanoseconds interval)
    : clock_(clock), interval_(interval.count()) {
    entries_.reserve(kKeys);
    std::lock_guard lock(registry().m);
    registry().all.push_back(this);
}

RepeatedLines::~RepeatedLines() {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    std::erase(r.all, this);
}

RepeatedLines::Line RepeatedLines::held_line(Entry& e, std::int64_t now) {
    e.next_line_at = now + interval_;
    return Line{e.level, e.target,
                e.text + " (" + std::to_string(std::exchange(e.repeats, 0)) + " times since the last such line)"};
}

std::optional<RepeatedLines::Line> RepeatedLines::repeat(Entry& e, Level level, std::string_view target,
                                                         std::string_view text, std::int64_t now) {
    e.last_seen_at = now;
    e.level = level;
    e.target = target;
    if (now >= e.next_line_at && e.repeats == 0) {
        // Nothing held back and its time has come: written as it is.
        e.next_line_at = now + interval_;
        return Line{level, target, std::string(text)};
    }
    e.text.assign(text);
    ++e.repeats;
    if (now < e.next_line_at) return std::nullopt;
    return held_line(e, now);
}

void RepeatedLines::write(Level level, std::string_view target, std::string_view key, std::string_view text) {
    if (!enabled(level)) return;
    const std::int64_t now = clock_().count();
    std::optional<Line> evicted, line;
    {
        std::lock_guard lock(m_);
        Entry* entry = nullptr;
        for (auto& e : entries_)
            if (e.key == key) entry = &e;
        if (entry != nullptr) {
            line = repeat(*entry, level, target, text, now);
        } else {
            if (entries_.size() < kKeys) {
                entry = &entries_.emplace_back();
            } else {
                Entry* oldest = &entries_.front();
                for (auto& e : entries_)
                    if (e.last_seen_at < oldest->last_seen_at) oldest = &e;
                // A key seen within the interval is still busy: forgetting it
                // would write its next occurrence afresh.
                if (now - oldest->last_seen_at >= interval_) {
                    if (oldest->repeats != 0) evicted = held_line(*oldest, now);
                    entry = oldest;
                }
            }
            if (entry != nullptr) {
                entry->key.assign(key);
                entry->text.clear();
                entry->level = level;
                entry->target = target;
                entry->next_line_at = now + interval_;
                entry->last_seen_at = now;
                entry->repeats = 0;
                line = Line{level, target, std::string(text)};
            } else {
                line = repeat(shared_, level, target, text, now);
            }
        }
    }
    if (evicted) log_message(evicted->level, evicted->target, evicted->text);
    if (line) log_message(line->level, line->target, line->text);
}

void RepeatedLines::write_held(bool all) {
    const std::int64_t now = clock_().count();
    std::vector<Line> lines;
    {
        std::lock_guard lock(m_);
        auto take = [&](Entry& e) {
            if (e.repeats != 0 && (all || now >= e.next_line_at)) lines.push_back(held_line(e, now));
        };
        for (auto& e : entries_) take(e);
        take(shared_);
    }
    for (const auto& line : lines) log_message(line.level, line.target, line.text);
}

void RepeatedLines::forget() {
    std::lock_guard lock(m_);
    entries_.clear();
    shared_ = Entry{};
}

void write_held_lines(bool all) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    for (RepeatedLines* lines : r.all) lines->write_held(all);
}

void forget_repeated_lines() {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    for (RepeatedLines* lines : r.all) lines->forget();
}

}  // namespace velder::logging
