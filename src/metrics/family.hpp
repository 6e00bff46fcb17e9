#pragma once
// One metric family: label set record -> one atomic value, behind a
// read-write lock. Values live in map nodes, so a reference to one stays
// valid while other label sets are inserted; a label set, once present,
// stays until the process ends. What threads count per request through
// value() goes to parts of their own, which reads add up.
//
//   Family<VersionLabels, std::int64_t> f;
//   f.get_or_create({"korvel_velder", "1.25.3544"})->store(1);   // read lock held by the ref
//   std::optional<std::int64_t> v = f.get({"korvel_velder", "1.25.3544"});
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "metrics/exposition.hpp"

namespace velder::metrics {

// What the encoder sees of a family: its type and its sample lines.
class FamilyView {
public:
    virtual ~FamilyView() = default;
    virtual MetricType type() const noexcept = 0;
    // One line per label set: `sample_name{labels} value\n`. Holds the
    // family's read lock while it walks.
    virtual void write_samples(std::string& out, std::string_view sample_name) const = 0;
};

template <class Labels, class V>
class Family final : public FamilyView {
    static_assert(std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>);

public:
    // The value of one label set, with the family's read lock held for as
    // long as the reference lives: change it atomically, then let it go.
    class ValueRef {
    public:
        ValueRef(std::shared_lock<std::shared_mutex> lock, std::atomic<V>& value) noexcept
            : lock_(std::move(lock)), value_(&value) {}
        std::atomic<V>* operator->() const noexcept { return value_; }
        std::atomic<V>& operator*() const noexcept { return *value_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        std::atomic<V>* value_;
    };

    Family() = default;
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    MetricType type() const noexcept override {
        return std::is_same_v<V, std::uint64_t> ? MetricType::Counter : MetricType::Gauge;
    }

    // The label set's value, inserted as zero first when missing (reads add
    // to it what threads counted through value()). Takes the write lock only
    // for the insertion.
    ValueRef get_or_create(const Labels& labels) {
        auto [read, cell] = cell_of(labels);
        return ValueRef(std::move(read), cell->value);
    }

    // This thread's part of the label set's value, for counting per request:
    // add to it or subtract from it, never store (reads give the sum of the
    // parts). A thread that asks one family for the same labels again finds
    // the part it found last, without the lock (whose count every worker
    // would write), and its part lies on a line of its own. Entries and parts
    // are never removed while the family lives, so the part stays valid; a
    // family is told from others by its number, not its address. Out of
    // line: it reads a thread_local (runtime.hpp).
    [[gnu::noinline]] std::atomic<V>& value(const Labels& labels) {
        Last& last = last_value();
        if (last.family == number_ && last.labels == labels) return *last.value;
        return value_anew(last, labels);
    }

    // value(make()) where `matches(labels)` tells whether make() would give
    // `labels`: a thread that finds its last labels matching builds none.
    template <class Matches, class Make>
    [[gnu::noinline]] std::atomic<V>& value_if(Matches&& matches, Make&& make) {
        Last& last = last_value();
        if (last.family == number_ && matches(std::as_const(last.labels))) return *last.value;
        return value_anew(last, make());
    }

private:
    // One thread's part of a value.
    struct alignas(64) Part {
        std::atomic<V> count{0};
        std::thread::id owner;
        Part* next = nullptr;
    };

    struct Cell {
        std::atomic<V> value{0};
        std::atomic<Part*> parts{nullptr};  // pushed to the front, never removed

        Cell() = default;
        Cell(const Cell&) = delete;
        Cell& operator=(const Cell&) = delete;
        ~Cell() {
            for (Part* p = parts.load(std::memory_order_relaxed); p != nullptr;) delete std::exchange(p, p->next);
        }

        // Wrapping as the atomics do.
        V total() const noexcept {
            using U = std::make_unsigned_t<V>;
            U sum = static_cast<U>(value.load());
            for (const Part* p = parts.load(std::memory_order_acquire); p != nullptr; p = p->next)
                sum += static_cast<U>(p->count.load());
            return static_cast<V>(sum);
        }

        std::atomic<V>& part_of_this_thread() {
            const std::thread::id me = std::this_thread::get_id();
            Part* head = parts.load(std::memory_order_acquire);
            for (Part* p = head; p != nullptr; p = p->next)
                if (p->owner == me) return p->count;
            auto* mine = new Part;
            mine->owner = me;
            mine->next = head;
            while (!parts.compare_exchange_weak(mine->next, mine, std::memory_order_release,
                                                std::memory_order_acquire)) {
            }
            return mine->count;
        }
    };

    struct Last {
        std::uint64_t family = 0;
        Labels labels;
        std::atomic<V>* value = nullptr;
    };

    [[gnu::noinline]] static Last& last_value() {
        thread_local Last last;
        return last;
    }

    std::atomic<V>& value_anew(Last& last, const Labels& labels) {
        // A part once made stays: the lock need not be held while it is used.
        std::atomic<V>& part = cell_of(labels).second->part_of_this_thread();
        last.family = 0;
        last.labels = labels;
        last.value = &part;
        last.family = number_;
        return part;
    }

    // The label set's cell with the read lock held, inserted first when missing.
    std::pair<std::shared_lock<std::shared_mutex>, Cell*> cell_of(const Labels& labels) {
        {
            std::shared_lock read(m_);
            if (auto it = values_.find(labels); it != values_.end()) return {std::move(read), &it->second};
        }
        {
            std::unique_lock write(m_);
            values_.try_emplace(labels);
        }
        // Nothing ever removes the entry, so it is there under the read lock too.
        std::shared_lock read(m_);
        return {std::move(read), &values_.find(labels)->second};
    }

public:
    // The value, without creating the label set.
    std::optional<V> get(const Labels& labels) const {
        std::shared_lock read(m_);
        auto it = values_.find(labels);
        if (it == values_.end()) return std::nullopt;
        return it->second.total();
    }

    std::size_t size() const {
        std::shared_lock read(m_);
        return values_.size();
    }

    void write_samples(std::string& out, std::string_view sample_name) const override {
        std::shared_lock read(m_);
        for (const auto& [labels, value] : values_) {
            out += sample_name;
            append_label_block(out, labels);
            out += ' ';
            out += std::to_string(value.total());
            out += '\n';
        }
    }

private:
    static std::uint64_t next_number() noexcept {
        static std::atomic<std::uint64_t> made{0};
        return made.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    const std::uint64_t number_ = next_number();  // never 0
    mutable std::shared_mutex m_;
    std::map<Labels, Cell> values_;
};

template <class Labels>
using Counter = Family<Labels, std::uint64_t>;
template <class Labels>
using Gauge = Family<Labels, std::int64_t>;

}  // namespace velder::metrics
