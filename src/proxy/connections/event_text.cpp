#include "proxy/connections/event_text.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <utility>

#include "controlplane/access_event.hpp"

namespace velder::proxy {
namespace {

// A buffer larger than this (an odd huge event) is not kept for the thread.
constexpr std::size_t kSpareKeep = 16 * 1024;
// Buffers kept per thread: about as many as the requests a worker has under
// way at once (each waits for its origin while the others run).
constexpr std::size_t kSpares = 16;

struct Spares {
    std::array<std::string, kSpares> buffers;
    std::size_t count = 0;
    bool* gone;
    ~Spares() { *gone = true; }
};

// Out of line, as every thread_local of this code base: a coroutine may
// resume on another thread, and an inlined address would be the old one's.
// Null once the thread's spares are gone (a holder destroyed at the thread's
// exit after them): such a holder frees its buffer itself.
[[gnu::noinline]] Spares* thread_spares() {
    thread_local bool gone = false;  // trivial: readable after the spares' end
    if (gone) return nullptr;
    thread_local Spares spares{{}, 0, &gone};
    return &spares;
}

bool holds_buffer(const std::string& s) noexcept { return s.capacity() > std::string().capacity(); }

}  // namespace

void EventText::assign(std::string_view text) {
    if (text.size() > text_.capacity()) {
        // A buffer of the thread's, or one of exactly the size (growing in
        // place would double it): texts of one kind keep about one size.
        Spares* spares = holds_buffer(text_) ? nullptr : thread_spares();
        if (spares != nullptr && spares->count > 0) text_ = std::move(spares->buffers[--spares->count]);
        if (text.size() > text_.capacity()) {
            text_ = std::string(text);
            set_ = true;
            return;
        }
    }
    text_.assign(text);
    set_ = true;
}

EventText::~EventText() {
    if (!holds_buffer(text_) || text_.capacity() > kSpareKeep) return;
    Spares* spares = thread_spares();
    if (spares == nullptr || spares->count == kSpares) return;
    text_.clear();
    spares->buffers[spares->count++] = std::move(text_);
}

void TimestampText::assign_now() noexcept {
    const auto text = controlplane::event_timestamp_text(std::chrono::system_clock::now());
    assign(text.view());
}

}  // namespace velder::proxy
