#pragma once
// A first-in, first-out queue kept in a vector with the index of its front.
// Unlike std::deque it allocates nothing until the first push (a deque
// allocates a block as it is made, which matters for the many queues that
// stay empty), and the room of taken entries goes now and then as the queue
// moves on, or at once when it empties.
//
//   FifoVector<std::string> q;
//   q.emplace_back("a");
//   std::string first = std::move(q.front());
//   q.pop_front();
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace velder::runtime {

template <class T>
class FifoVector {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }
    T& front() noexcept { return items_[head_]; }
    const T& front() const noexcept { return items_[head_]; }
    T& back() noexcept { return items_.back(); }
    auto begin() noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() noexcept { return items_.end(); }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        return items_.emplace_back(std::forward<Args>(args)...);
    }
    void push_back(T value) { items_.push_back(std::move(value)); }

    // Drops the front entry, and with it whatever it holds.
    void pop_front() noexcept {
        { T dropped = std::move(items_[head_]); }
        if (++head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 16 && head_ >= items_.size() / 2) {
            // A queue that never empties: the taken entries go now and then.
            items_.erase(items_.begin(), begin());
            head_ = 0;
        }
    }
    // Drops the entry at `at` (an iterator of this queue).
    template <class It>
    void erase(It at) {
        if (at == begin()) {
            pop_front();
        } else {
            items_.erase(at);
        }
    }
    // Drops every entry and frees the room.
    void clear() noexcept {
        std::vector<T>().swap(items_);
        head_ = 0;
    }

private:
    std::vector<T> items_;  // items_[head_..] are queued
    std::size_t head_ = 0;
};

}  // namespace velder::runtime
