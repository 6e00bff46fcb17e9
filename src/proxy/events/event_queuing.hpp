#pragma once
// The seam through which the proxy hands finished access events (their
// compact JSON texts) to the event queue. Queueing never fails and never
// reports back: an event that does not fit is dropped by the queue.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velder::proxy {

// How far a queued text is known to be well-formed. The agent's own event
// texts are written compact, with sorted keys and valid UTF-8 (the access
// event writer): they are sent as they stand, without being read again.
// Any other text is checked when its batch is built, and left out of it
// when it does not parse.
enum class EventTextForm : std::uint8_t {
    unchecked = 0,
    canonical = 1,  // written by the agent's event writer
};

class EventQueuing {
public:
    virtual ~EventQueuing() = default;

    // The texts, in order, as one batch: all of them are taken or none.
    virtual boost::asio::awaitable<void> queue_events(std::vector<std::string> events) = 0;
    virtual boost::asio::awaitable<void> queue_event(std::string event) = 0;

    // True when queue_event never waits: queue_event_now then does its whole
    // work without a coroutine. Fixed for the life of the object.
    virtual bool queues_at_once() const noexcept { return false; }
    // queue_event, done at once; only where queues_at_once() is true.
    virtual void queue_event_now(std::string_view, EventTextForm) {}

    // True when queueing an event now would drop it; the drop is then counted
    // as if the event had been queued, and the producer skips building it.
    // False (and nothing counted) when it would be taken.
    virtual bool refuse_if_full() noexcept { return false; }
};

inline constexpr const char* kEventSendingLogTarget = "korvel_proxy::event_sending";

}  // namespace velder::proxy
