#pragma once
// The queued access event texts, oldest first, stored back to back in large
// blocks of their own.
//
//   EventTexts texts;
//   texts.push_back(text);                                  // a copy, at the end
//   for (std::string_view t : texts) ...;                   // oldest first
//   std::vector<std::string> batch = texts.take_front(50);  // out of the queue
//
// Each text carries its form (EventTextForm): whether the agent wrote it
// itself, compact and canonical, so that it is sent without being read again.
//
// Up to 170,000 texts wait here while the reporting task is away. Kept as
// separate strings they would be allocated on the workers' heaps between
// the requests' own short-lived blocks, and once the queue is full every
// request's allocations would be served from the free chunks scattered
// among them: measurably slower than from a compact heap. Blocks are mapped
// from the system apart from the heap, with their pages in place (a page
// touched for the first time costs a fault, and the queue's lock is held
// while a text is copied). Emptied standard blocks are kept, pages and all,
// as spares for the next texts: with the reporting task emptying the queue
// all the time, blocks cycle, and a spare without its pages would fault
// them in again on a worker serving requests. Spares go back to the system
// only in release_idle_spares, called by the reporting task: those not
// taken since its previous call. A larger block (a text of its own) goes as
// soon as it is emptied.
//
// A producer under a lock appends with push_back_now (or reserve_back_now),
// which never maps; when that finds no room, it maps a block with room_for
// outside the lock and appends with push_back(text, room), or keeps the
// block with keep_spare when another producer made room meanwhile.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/events/event_queuing.hpp"

namespace velder::proxy {

class EventTexts {
    struct Block {
        char* data = nullptr;
        std::size_t capacity = 0;
        std::size_t begin = 0;  // the oldest text still held
        std::size_t end = 0;    // where the next text goes
        bool large = false;     // mapped by large_room
    };

public:
    // Most texts are about a kilobyte; a text larger than a block gets a
    // block of its own. A standard block is 2 MiB.
    static constexpr std::size_t kBlockSize = std::size_t{2} << 20;
    // The large page large_room() asks for.
    static constexpr std::size_t kLargePage = std::size_t{2} << 20;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        std::string_view operator*() const noexcept;
        EventTextForm form() const noexcept;
        const_iterator& operator++() noexcept;
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& o) const noexcept { return block_ == o.block_ && at_ == o.at_; }

    private:
        friend class EventTexts;
        const_iterator(std::deque<Block>::const_iterator block, std::deque<Block>::const_iterator end,
                       std::size_t at) noexcept
            : block_(block), end_(end), at_(at) {}
        void settle() noexcept;  // moves past a block's end onto the next text

        std::deque<Block>::const_iterator block_{};
        std::deque<Block>::const_iterator end_{};
        std::size_t at_ = 0;
    };

    EventTexts() = default;
    EventTexts(const EventTexts&) = delete;
    EventTexts& operator=(const EventTexts&) = delete;
    ~EventTexts();

    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    // The memory the blocks take, the spare ones included.
    std::size_t mapped_bytes() const noexcept;

    // A mapped block for a text of `size` bytes, until it is given to
    // push_back: mapping takes a system call and the pages' first touch.
    class Room {
    public:
        Room() = default;
        Room(Room&& o) noexcept : block_(std::exchange(o.block_, Block{})) {}
        Room& operator=(Room&&) = delete;
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;
        ~Room() { unmap_block(block_); }

    private:
        friend class EventTexts;
        explicit Room(Block block) noexcept : block_(block) {}
        Block block_;
    };
    static Room room_for(std::size_t size);
    // A block of kSmallRoomSize (or as much as one text of `size` needs),
    // for a producer that finds no room while another maps a standard block:
    // a few pages in place instead of 512, and given back once its texts
    // are taken (it is no standard block).
    static Room small_room_for(std::size_t size);
    static constexpr std::size_t kSmallRoomSize = std::size_t{64} << 10;
    // A standard block in large pages where the system gives them (2 MiB on
    // x86-64: one translation for the whole block). Texts land on a fresh
    // small page every few texts, and each worker writes only every few
    // texts, so nearly every copy into small pages began with a miss in the
    // processor's translation cache, which under a hypervisor costs about
    // half a microsecond. Mapping one can take milliseconds (the system finds and
    // clears 2 MiB at once), so producers never do it: the reporting task
    // maps one off its thread and puts it in the place of a spare in small
    // pages (replace_small_spare).
    static Room large_room();

    // The longest text held (its form is kept beside its length).
    static constexpr std::size_t kMaxTextSize = (std::size_t{1} << 31) - 1;

    // Appends a copy when the blocks held have room for it (a spare one
    // included); false, and nothing changed, when a block must be mapped.
    bool push_back_now(std::string_view text, EventTextForm form = EventTextForm::unchecked);
    // The same, in two steps: a text of `size` bytes is counted and its
    // place given, to be filled with `fill` before the texts are read or
    // taken out (the place is not touched, so the copy can be made outside
    // a lock). Null when a block must be mapped.
    char* reserve_back_now(std::size_t size);
    char* reserve_back(std::size_t size, Room& room);
    static void fill(char* place, std::string_view text, EventTextForm form = EventTextForm::unchecked) noexcept;
    // Appends a copy, taking `room`'s block when no block held has room.
    void push_back(std::string_view text, Room& room, EventTextForm form = EventTextForm::unchecked);
    // Keeps `room`'s block, when it is a standard one, as a spare for the
    // texts to come (a room mapped by a producer that another one beat to
    // it), when no spare is held; what is not kept stays with the room (its
    // holder unmaps it, after the lock).
    void keep_spare(Room& room) noexcept;
    // Whether a spare was mapped by a producer, in small pages: a block of
    // large_room() would serve better in its place.
    bool has_small_spare() const noexcept;
    // Puts `room`'s block (of large_room()) in the place of a spare in small
    // pages, which `room` then holds (its holder unmaps it, after the lock);
    // with none left, keeps it as one more spare if there is a place for it.
    // What is not kept stays with the room.
    void replace_small_spare(Room& room) noexcept;
    // Appends a copy, mapping a block when needed.
    void push_back(std::string_view text, EventTextForm form = EventTextForm::unchecked);
    template <typename It>
    void append(It first, It last) {
        for (; first != last; ++first) push_back(*first);
    }

    std::string_view front() const noexcept { return *begin(); }
    // The oldest `count` texts (all, when fewer are held), taken out.
    std::vector<std::string> take_front(std::size_t count);
    // The same into `into`, whose strings keep their buffers: batch after
    // batch allocates nothing once the strings have grown.
    void take_front(std::size_t count, std::vector<std::string>& into);
    void pop_front(std::size_t count = 1) noexcept;
    // Empties the store and gives back every block but one spare.
    void clear() noexcept;

    // Gives back the spares that no append took since the previous call
    // (the fewest held at any time since then): the queue has not needed
    // them for that long. Never called by a producer.
    void release_idle_spares() noexcept;
    std::size_t spare_count() const noexcept { return spare_count_; }
    // Whether the texts held fill more than one block and no spare is kept:
    // the producers will soon need a block mapped.
    bool wants_spare() const noexcept { return spare_count_ == 0 && blocks_.size() > 1; }

    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

private:
    static constexpr std::size_t kHeader = sizeof(std::uint32_t);

    // The header: the length, and the form in its top bit.
    static constexpr std::uint32_t kCanonicalBit = std::uint32_t{1} << 31;
    static std::uint32_t header_at(const char* at) noexcept;
    static std::uint32_t length_at(const char* at) noexcept { return header_at(at) & ~kCanonicalBit; }
    static std::size_t needed(std::size_t size);
    char* claim_back(std::size_t size) noexcept;
    void append_block(Block block);
    // An emptied block: kept as a spare when it is a standard one and
    // fewer than kMaxSpares are kept, else given back.
    void retire(Block block) noexcept;
    void add_spare(Block block) noexcept;
    Block take_spare() noexcept;
    // Down to one spare.
    void trim_spares() noexcept;
    void release_front_block() noexcept;
    static Block map_block(std::size_t capacity);
    static Block map_large_block();
    static void unmap_block(Block& block) noexcept;

    // The count first: the queue keeps it on its lock's cache line.
    std::size_t count_ = 0;
    std::deque<Block> blocks_;
    // Emptied or unneeded standard blocks, with their pages, for the next
    // texts: several producers that find no room at once each map one, and
    // the queue drains and fills again in bursts.
    static constexpr std::size_t kMaxSpares = 4;
    std::array<Block, kMaxSpares> spares_{};
    std::size_t spare_count_ = 0;
    // The fewest spares held since release_idle_spares last ran.
    std::size_t spare_low_ = 0;
};

}  // namespace velder::proxy
