#include "controlplane/event_batch.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "json/canonical_text.hpp"
#include "json/compact_text.hpp"
#include "json/json.hpp"

namespace velder::controlplane {

namespace {

constexpr std::string_view kCountKey = "{\"count\":";
constexpr std::string_view kEventsKey = ",\"events\":[";
constexpr std::string_view kEnd = "]}";
// EventRequests.events: field 1, length-delimited.
constexpr char kEventsFieldTag = (1 << 3) | 2;

std::size_t varint_size(std::uint64_t v) noexcept {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

std::size_t decimal_size(std::size_t v) noexcept {
    std::size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

}  // namespace

void EventBatchFrame::start(std::size_t count, std::size_t bytes) {
    texts_.clear();
    parse_errors_.clear();
    kept_.clear();
    in_frame_ = true;
    all_canonical_ = true;
    expected_ = count;
    expected_bytes_ = bytes;
    added_bytes_ = 0;
    count_ = 0;
    // The last frame may still be held by a call that has not let go of it
    // (one that failed or timed out while its bytes were queued): a new one
    // then. Once no call holds it, it is reused; the acquiring look orders
    // this write after the last call's reads of it.
    if (frame_->lent.load(std::memory_order_acquire) != 0) frame_ = std::make_shared<Frame>();
    // The frame as it is when every text is canonical: the head first,
    // the texts then go straight behind it.
    const std::size_t body_size =
        kCountKey.size() + decimal_size(count) + kEventsKey.size() + bytes + (count > 0 ? count - 1 : 0) + kEnd.size();
    write_head(count, body_size);
    frame_->bytes.reserve(body_at_ + body_size);
}

std::shared_ptr<const std::string> EventBatchFrame::shared_frame() const {
    // Each handle given counts as lent until its last copy goes, on
    // whichever thread that is; the release there pairs with start's look.
    struct GiveBack {
        std::shared_ptr<Frame> frame;
        void operator()(const std::string*) const noexcept { frame->lent.fetch_sub(1, std::memory_order_release); }
    };
    frame_->lent.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const std::string>(&frame_->bytes, GiveBack{frame_});
}

void EventBatchFrame::add(std::string_view text, bool canonical) {
    std::string& frame = frame_->bytes;
    if (!texts_.empty()) frame += ',';
    texts_.push_back(Text{frame.size(), text.size(), canonical});
    frame.append(text);
    added_bytes_ += text.size();
    all_canonical_ = all_canonical_ && canonical;
}

void EventBatchFrame::start_unchecked(const std::vector<std::string>& texts) {
    std::size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    start(texts.size(), bytes);
    for (const auto& t : texts) add(t, false);
}

void EventBatchFrame::finish() {
    if (all_canonical_ && texts_.size() == expected_ && added_bytes_ == expected_bytes_) {
        frame_->bytes.append(kEnd);
        count_ = texts_.size();
        return;
    }
    rebuild();
}

void EventBatchFrame::shrink(std::size_t bytes) noexcept {
    if (frame_->bytes.capacity() <= bytes && kept_.capacity() <= bytes) return;
    frame_ = std::make_shared<Frame>();
    std::string().swap(kept_);
    texts_.clear();
    in_frame_ = true;
    body_at_ = 0;
    count_ = 0;
}

std::vector<std::string> EventBatchFrame::texts() const {
    std::vector<std::string> out;
    out.reserve(texts_.size());
    for (std::size_t i = 0; i < texts_.size(); ++i) out.emplace_back(text(i));
    return out;
}

void EventBatchFrame::write_head(std::size_t count, std::size_t body_size) {
    const std::size_t message_size = 1 + varint_size(body_size) + body_size;
    // Protocol buffers encode at most 2 GiB.
    if (message_size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("event batch too large");
    const auto n = static_cast<std::uint32_t>(message_size);
    std::string& frame = frame_->bytes;
    frame.clear();
    const char prefix[5] = {0, static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                            static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
    frame.append(prefix, sizeof prefix);
    frame += kEventsFieldTag;
    for (std::uint64_t v = body_size; ; v >>= 7) {
        if (v < 0x80) {
            frame += static_cast<char>(v);
            break;
        }
        frame += static_cast<char>((v & 0x7F) | 0x80);
    }
    body_at_ = frame.size();
    frame.append(kCountKey);
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, count);
    frame.append(digits, written.ptr);
    frame.append(kEventsKey);
}

void EventBatchFrame::rebuild() {
    // The texts as given stay for the caller (to queue them again), apart
    // from the body.
    kept_.reserve(added_bytes_);
    for (Text& t : texts_) {
        const std::size_t at = kept_.size();
        kept_.append(frame_->bytes, t.at, t.size);
        t.at = at;
    }
    in_frame_ = false;

    // Anything not known to be canonical goes through a parse, which also
    // reports the bad ones; one that parses but is written differently is
    // written again from its value.
    std::string events;
    events.reserve(added_bytes_ + texts_.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        const std::string_view t = text(i);
        if (texts_[i].canonical || json::is_canonical_compact(t)) {
            if (count++ > 0) events += ',';
            events.append(t);
            continue;
        }
        auto v = json::parse(t);
        if (!v) {
            parse_errors_.push_back(std::move(v.error()));
            continue;
        }
        if (count++ > 0) events += ',';
        json::append_json_value(events, *v);
    }
    count_ = count;
    write_head(count, kCountKey.size() + decimal_size(count) + kEventsKey.size() + events.size() + kEnd.size());
    frame_->bytes.append(events);
    frame_->bytes.append(kEnd);
}

EventBatch build_event_batch(const std::vector<std::string>& events) {
    EventBatchFrame frame;
    frame.start_unchecked(events);
    frame.finish();
    EventBatch batch;
    batch.body.assign(frame.body());
    batch.count = frame.count();
    batch.parse_errors = frame.parse_errors();
    return batch;
}

std::string parse_errors_debug_text(const std::vector<json::Error>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const auto& e = errors[i];
        if (i > 0) out += ", ";
        out += "Error(";
        json::DebugWriter(out).quoted(e.message());
        if (e.position()) {
            out += ", line: " + std::to_string(e.position()->line);
            out += ", column: " + std::to_string(e.position()->column);
        }
        out += ")";
    }
    out += "]";
    return out;
}

}  // namespace velder::controlplane
