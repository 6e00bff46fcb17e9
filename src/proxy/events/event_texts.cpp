#include "proxy/events/event_texts.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace velder::proxy {

namespace {

std::size_t page_size() noexcept {
    static const std::size_t size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

}  // namespace

std::uint32_t EventTexts::header_at(const char* at) noexcept {
    std::uint32_t header = 0;
    std::memcpy(&header, at, sizeof header);
    return header;
}

EventTexts::Block EventTexts::map_block(std::size_t capacity) {
    // The pages come in place with the mapping: one system call instead of
    // a fault per page as texts are copied in. Small pages, not huge ones:
    // under some hypervisors a huge page's first touch stalls the mapping
    // thread for tens of milliseconds (about 20 ms a block against under
    // 1 ms for the same bytes in small pages), and the mapping thread is a
    // worker serving connections.
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return Block{static_cast<char*>(mapped), capacity, 0, 0};
}

EventTexts::Block EventTexts::map_large_block() {
    static_assert(kBlockSize % kLargePage == 0);
    // Twice the size, then trimmed to a block that starts on a large page's
    // boundary: only whole, aligned large pages can back it.
    const std::size_t span = kBlockSize + kLargePage;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t after = aligned + kBlockSize;
    if (start + span > after) ::munmap(reinterpret_cast<void*>(after), start + span - after);
    char* data = reinterpret_cast<char*>(aligned);
    // A hint: where the system gives no large pages the block works the same
    // in small ones.
    (void)::madvise(data, kBlockSize, MADV_HUGEPAGE);
    // Its pages in place, as map_block's: before Linux 5.14 by touching each.
    if (::madvise(data, kBlockSize, MADV_POPULATE_WRITE) != 0) {
        for (std::size_t at = 0; at < kBlockSize; at += page_size()) data[at] = 0;
    }
    return Block{data, kBlockSize, 0, 0, true};
}

EventTexts::Room EventTexts::large_room() { return Room(map_large_block()); }

void EventTexts::unmap_block(Block& block) noexcept {
    if (block.data != nullptr) ::munmap(block.data, block.capacity);
    block = Block{};
}

EventTexts::~EventTexts() {
    clear();
    while (spare_count_ > 0) unmap_block(spares_[--spare_count_]);
}

std::size_t EventTexts::needed(std::size_t size) {
    if (size > kMaxTextSize) throw std::length_error("event text too long");
    return kHeader + size;
}

namespace {

// Whole pages for `need` bytes, and at least `least` bytes.
std::size_t room_size(std::size_t need, std::size_t least) noexcept {
    const std::size_t page = page_size();
    return std::max(least, (need + page - 1) / page * page);
}

}  // namespace

EventTexts::Room EventTexts::room_for(std::size_t size) { return Room(map_block(room_size(needed(size), kBlockSize))); }

EventTexts::Room EventTexts::small_room_for(std::size_t size) {
    return Room(map_block(room_size(needed(size), kSmallRoomSize)));
}

char* EventTexts::claim_back(std::size_t size) noexcept {
    Block& back = blocks_.back();
    char* place = back.data + back.end;
    back.end += kHeader + size;
    ++count_;
    return place;
}

void EventTexts::fill(char* place, std::string_view text, EventTextForm form) noexcept {
    const auto header =
        static_cast<std::uint32_t>(text.size()) | (form == EventTextForm::canonical ? kCanonicalBit : 0);
    std::memcpy(place, &header, kHeader);
    // Plain stores: the place is most often a spare block's memory, which
    // the reporting thread read moments ago, and stores that bypass the
    // cache cost the producer about twice as much there (and the reporter
    // a read from memory instead of another core's cache).
    if (!text.empty()) std::memcpy(place + kHeader, text.data(), text.size());
}

void EventTexts::retire(Block block) noexcept {
    block.begin = block.end = 0;
    if (block.capacity == kBlockSize && spare_count_ < kMaxSpares)
        add_spare(block);
    else
        unmap_block(block);
}

// One at most: producers that race for a block at the start of a burst each
// map one, and those kept beside a spare would stay resident for nothing
// until the reporting task's next looks.
void EventTexts::keep_spare(Room& room) noexcept {
    if (room.block_.capacity == kBlockSize && spare_count_ == 0) add_spare(std::exchange(room.block_, Block{}));
}

bool EventTexts::has_small_spare() const noexcept {
    for (std::size_t i = 0; i < spare_count_; ++i)
        if (!spares_[i].large) return true;
    return false;
}

void EventTexts::replace_small_spare(Room& room) noexcept {
    if (room.block_.capacity != kBlockSize) return;
    for (std::size_t i = 0; i < spare_count_; ++i) {
        if (!spares_[i].large) {
            std::swap(spares_[i], room.block_);
            return;
        }
    }
    if (spare_count_ < kMaxSpares) add_spare(std::exchange(room.block_, Block{}));
}

// Every spare keeps its pages: a spare is taken again within moments while
// the reporting task keeps the queue short, and one without its pages would
// fault 512 of them in on the worker that takes it. Those not needed for a
// while go in release_idle_spares.
void EventTexts::add_spare(Block block) noexcept { spares_[spare_count_++] = block; }

EventTexts::Block EventTexts::take_spare() noexcept {
    Block block = std::exchange(spares_[--spare_count_], Block{});
    spare_low_ = std::min(spare_low_, spare_count_);
    return block;
}

void EventTexts::trim_spares() noexcept {
    while (spare_count_ > 1) unmap_block(spares_[--spare_count_]);
    spare_low_ = std::min(spare_low_, spare_count_);
}

void EventTexts::release_idle_spares() noexcept {
    // The last taken are on top: those at the bottom lay unused all along.
    const std::size_t idle = std::min(spare_low_, spare_count_);
    for (std::size_t i = 0; i < idle; ++i) unmap_block(spares_[i]);
    std::move(spares_.begin() + static_cast<std::ptrdiff_t>(idle),
              spares_.begin() + static_cast<std::ptrdiff_t>(spare_count_), spares_.begin());
    for (std::size_t i = spare_count_ - idle; i < spare_count_; ++i) spares_[i] = Block{};
    spare_count_ -= idle;
    spare_low_ = spare_count_;
}

void EventTexts::append_block(Block block) {
    // Every block but the front one holds a text, and the front one too
    // while any is held: an empty block (too small, or a new one would not
    // be needed) goes.
    if (count_ == 0 && !blocks_.empty()) {
        const Block emptied = blocks_.back();
        blocks_.pop_back();
        retire(emptied);
    }
    try {
        blocks_.push_back(block);
    } catch (...) {
        unmap_block(block);
        throw;
    }
}

char* EventTexts::reserve_back_now(std::size_t size) {
    const std::size_t need = needed(size);
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().end < need) {
        if (spare_count_ == 0 || kBlockSize < need) return nullptr;
        append_block(take_spare());
    }
    return claim_back(size);
}

char* EventTexts::reserve_back(std::size_t size, Room& room) {
    if (char* place = reserve_back_now(size)) return place;
    if (room.block_.capacity < needed(size)) {
        Room larger = room_for(size);
        std::swap(room.block_, larger.block_);
    }
    append_block(std::exchange(room.block_, Block{}));
    return claim_back(size);
}

bool EventTexts::push_back_now(std::string_view text, EventTextForm form) {
    char* place = reserve_back_now(text.size());
    if (place == nullptr) return false;
    fill(place, text, form);
    return true;
}

void EventTexts::push_back(std::string_view text, Room& room, EventTextForm form) {
    fill(reserve_back(text.size(), room), text, form);
}

void EventTexts::push_back(std::string_view text, EventTextForm form) {
    if (push_back_now(text, form)) return;
    Room room = room_for(text.size());
    push_back(text, room, form);
}

void EventTexts::release_front_block() noexcept {
    Block& front = blocks_.front();
    // The last standard block is written again from its start; a larger
    // one, mapped for one large text, goes once that text has.
    if (blocks_.size() == 1 && front.capacity == kBlockSize) {
        front.begin = front.end = 0;  // written again from its start
        return;
    }
    const Block block = front;
    blocks_.pop_front();
    retire(block);
}

void EventTexts::pop_front(std::size_t count) noexcept {
    count = std::min(count, count_);
    while (count > 0) {
        Block& front = blocks_.front();
        front.begin += kHeader + length_at(front.data + front.begin);
        --count_;
        --count;
        if (front.begin == front.end) release_front_block();
    }
}

std::vector<std::string> EventTexts::take_front(std::size_t count) {
    std::vector<std::string> taken;
    take_front(count, taken);
    return taken;
}

void EventTexts::take_front(std::size_t count, std::vector<std::string>& into) {
    count = std::min(count, count_);
    into.resize(count);
    auto it = begin();
    for (std::size_t i = 0; i < count; ++i, ++it) into[i].assign(*it);
    pop_front(count);
}

std::size_t EventTexts::mapped_bytes() const noexcept {
    std::size_t bytes = spare_count_ * kBlockSize;
    for (const Block& block : blocks_) bytes += block.capacity;
    return bytes;
}

void EventTexts::clear() noexcept {
    while (blocks_.size() > 1) release_front_block();
    if (!blocks_.empty()) release_front_block();
    count_ = 0;
    trim_spares();
}

EventTexts::const_iterator EventTexts::begin() const noexcept {
    if (count_ == 0) return end();
    return const_iterator(blocks_.begin(), blocks_.end(), blocks_.front().begin);
}

EventTexts::const_iterator EventTexts::end() const noexcept { return const_iterator(blocks_.end(), blocks_.end(), 0); }

std::string_view EventTexts::const_iterator::operator*() const noexcept {
    const char* at = block_->data + at_;
    return {at + kHeader, length_at(at)};
}

EventTextForm EventTexts::const_iterator::form() const noexcept {
    return (header_at(block_->data + at_) & kCanonicalBit) != 0 ? EventTextForm::canonical : EventTextForm::unchecked;
}

EventTexts::const_iterator& EventTexts::const_iterator::operator++() noexcept {
    at_ += kHeader + length_at(block_->data + at_);
    settle();
    return *this;
}

void EventTexts::const_iterator::settle() noexcept {
    while (block_ != end_ && at_ == block_->end) {
        ++block_;
        at_ = block_ != end_ ? block_->begin : 0;
    }
}

}  // namespace velder::proxy
