#pragma once
// The body of one ReportEvents call: {"count":N,"events":[..]}, compact with
// sorted keys, where the events are the given texts that parse as JSON, in
// order, and N is how many did. Texts that do not parse are left out and
// their errors returned for the caller's log line. The body is built also
// when nothing parsed: {"count":0,"events":[]}.
//
// EventBatchFrame builds it where it is sent from: the texts are copied once,
// from the event queue straight into the framed gRPC request (the 5-byte
// message prefix, the EventRequests field's tag and length, then the body),
// in a buffer kept from batch to batch. A text marked canonical (the agent's
// own, written compact with sorted keys) goes in as it stands and counts as
// parsed; only the others are read again.
//
//   EventBatchFrame batch;            // kept by the reporting task
//   batch.start(n, bytes);            // n texts of `bytes` bytes together
//   batch.add(text, canonical);       // n times, from the queue
//   batch.finish();                   // the others checked; framed() is ready
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"

namespace velder::controlplane {

struct EventBatch {
    std::string body;
    std::size_t count = 0;                  // events in the body
    std::vector<json::Error> parse_errors;  // one per text left out, in order
};

EventBatch build_event_batch(const std::vector<std::string>& events);

class EventBatchFrame {
public:
    EventBatchFrame() = default;
    EventBatchFrame(const EventBatchFrame&) = delete;
    EventBatchFrame& operator=(const EventBatchFrame&) = delete;

    // A new batch of `count` texts of `bytes` bytes in all (their lengths
    // added up), given by add; the buffers of the previous one are kept.
    void start(std::size_t count, std::size_t bytes);
    void add(std::string_view text, bool canonical);
    // start and add for texts of unknown form, all of them checked.
    void start_unchecked(const std::vector<std::string>& texts);
    // After the last add: the texts not marked canonical are checked, and
    // the body and its frame laid out for what parsed.
    void finish();

    // The texts added, in order, as given (those that did not parse too).
    std::size_t size() const noexcept { return texts_.size(); }
    bool empty() const noexcept { return texts_.empty(); }
    std::string_view text(std::size_t i) const noexcept { return {base() + texts_[i].at, texts_[i].size}; }
    bool canonical(std::size_t i) const noexcept { return texts_[i].canonical; }
    std::vector<std::string> texts() const;

    // After finish.
    std::size_t count() const noexcept { return count_; }
    const std::vector<json::Error>& parse_errors() const noexcept { return parse_errors_; }
    std::string_view body() const noexcept { return std::string_view(frame_->bytes).substr(body_at_); }
    // The gRPC message frame of EventRequests { events: body }: what the
    // generated code would encode, behind its 5-byte prefix.
    std::string_view framed() const noexcept { return frame_->bytes; }
    // The same, for a call to send as it is: the frame stays unchanged until
    // the next start, which writes a new one while the call still holds
    // this one.
    std::shared_ptr<const std::string> shared_frame() const;

    // Gives back buffers grown beyond `bytes` (by a rare large text); the
    // texts held go with them.
    void shrink(std::size_t bytes) noexcept;

private:
    struct Text {
        std::size_t at;    // in base()
        std::size_t size;
        bool canonical;
    };

    // The frame's bytes, and how many of the handles shared_frame() gave are
    // still held: the frame is written again only once that is none.
    struct Frame {
        std::string bytes;
        std::atomic<std::size_t> lent{0};
    };

    const char* base() const noexcept { return in_frame_ ? frame_->bytes.data() : kept_.data(); }
    // The prefix, tag, length and "{\"count\":N,\"events\":[" for a body of
    // `body_size` bytes holding `count` events.
    void write_head(std::size_t count, std::size_t body_size);
    // Lays the body out again from kept_ (some text was not canonical).
    void rebuild();

    std::shared_ptr<Frame> frame_ = std::make_shared<Frame>();  // never null
    // The texts, when some must be checked: the body then differs from them.
    std::string kept_;
    bool in_frame_ = true;
    std::vector<Text> texts_;
    std::size_t expected_ = 0;  // texts announced by start
    std::size_t expected_bytes_ = 0;
    std::size_t added_bytes_ = 0;
    std::size_t body_at_ = 0;
    bool all_canonical_ = true;
    std::size_t count_ = 0;
    std::vector<json::Error> parse_errors_;
};

// The parse errors for "Could not deserialize some events: " lines:
// [Error("expected value", line: 1, column: 2), ...].
std::string parse_errors_debug_text(const std::vector<json::Error>& errors);

}  // namespace velder::controlplane
