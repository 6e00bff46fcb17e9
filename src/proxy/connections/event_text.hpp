#pragma once
// What a context holds per request, kept without an allocation of its own
// per request: every worker makes and drops contexts at the rate of
// requests, often freeing on one worker what another allocated.
//
// EventText: the access event text a context holds until it is queued. Used
// as an optional string (has_value, *, ->, reset, assignment), but its
// buffer is kept across reset() and, when the holder goes, handed to the
// thread's spares for the next event written there. A request writes two
// events of about a kilobyte each.
// InlineText (TimestampText, ConnectionIdText): a short text in place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A short text kept in place, used as a string: a std::string of a
// timestamp's or a UUID's length would be an allocation per request. A
// longer text is kept as given, on the heap.
template <std::size_t N>
class InlineText {
public:
    InlineText() noexcept = default;
    InlineText(std::string_view text) { assign(text); }  // NOLINT: used as a string
    InlineText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    void assign(std::string_view text) {
        if (text.size() <= N) {
            if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
            size_ = text.size();
            longer_.clear();
        } else {
            longer_.assign(text);
            size_ = kLonger;
        }
    }
    void clear() noexcept { assign(std::string_view()); }

    std::string_view view() const noexcept {
        return size_ == kLonger ? std::string_view(longer_) : std::string_view(bytes_, size_);
    }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: used as a string
    std::string str() const { return std::string(view()); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return view().empty(); }
    char operator[](std::size_t i) const noexcept { return view()[i]; }
    bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
    friend bool operator==(const InlineText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    static constexpr std::size_t kLonger = SIZE_MAX;

    char bytes_[N]{};
    std::size_t size_ = 0;  // kLonger: the text is longer_
    std::string longer_;
};

// An event timestamp ("2000-01-01T00:00:00.123Z"), with room for the
// longest (a year beyond 9999).
class TimestampText : public InlineText<40> {
public:
    using InlineText::InlineText;
    using InlineText::operator=;

    // The current time, as event_timestamp() gives it.
    void assign_now() noexcept;
};

// A connection's id: a UUID's text, or any other a producer gives.
using ConnectionIdText = InlineText<40>;

}  // namespace velder::proxy
