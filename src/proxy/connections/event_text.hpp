#pragma once
// The access event text a context holds until it is queued: used as an
// optional string (has_value, *, ->, reset, assignment), but its buffer is
// kept across reset() and, when the holder goes, handed to the thread's
// spare for the next event written there. A request writes two events of
// about a kilobyte each: without this, both were a fresh allocation, often
// freed on another worker than the one that made it.
#include <string>
#include <string_view>
#include <utility>

namespace velder::proxy {

class EventText {
public:
    EventText() noexcept = default;
    EventText(const EventText& o) : text_(o.set_ ? o.text_ : std::string()), set_(o.set_) {}
    EventText(EventText&& o) noexcept : text_(std::move(o.text_)), set_(std::exchange(o.set_, false)) {
        o.text_.clear();
    }
    EventText& operator=(const EventText& o) {
        if (this != &o) {
            if (o.set_) {
                assign(o.text_);
            } else {
                reset();
            }
        }
        return *this;
    }
    EventText& operator=(EventText&& o) noexcept {
        if (this != &o) {
            text_.swap(o.text_);
            set_ = std::exchange(o.set_, false);
            o.text_.clear();
        }
        return *this;
    }
    EventText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    ~EventText();

    bool has_value() const noexcept { return set_; }
    explicit operator bool() const noexcept { return set_; }
    const std::string& operator*() const noexcept { return text_; }
    const std::string* operator->() const noexcept { return &text_; }

    // Holds a copy of `text`, in the buffer held (or the thread's spare).
    void assign(std::string_view text);
    // Holds nothing; the buffer stays for the next text.
    void reset() noexcept {
        set_ = false;
        text_.clear();
    }

private:
    std::string text_;  // empty unless set_
    bool set_ = false;
};

}  // namespace velder::proxy
