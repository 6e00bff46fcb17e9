// The queued texts' store: order, contents and counts across block
// boundaries, texts larger than a block, and blocks reused as texts leave.
#include "proxy/events/event_texts.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace velder::proxy::test {
namespace {

std::vector<std::string> all(const EventTexts& texts) { return {texts.begin(), texts.end()}; }

// The store beside a plain deque of strings, step by step: every step's
// contents must agree.
class Mirror {
public:
    void push(std::string text) {
        store_.push_back(text);
        model_.push_back(std::move(text));
        check();
    }
    void pop(std::size_t n) {
        store_.pop_front(n);
        model_.erase(model_.begin(), model_.begin() + static_cast<std::ptrdiff_t>(std::min(n, model_.size())));
        check();
    }
    void take(std::size_t n) {
        const auto taken = store_.take_front(n);
        const std::size_t k = std::min(n, model_.size());
        EXPECT_EQ(taken, std::vector<std::string>(model_.begin(), model_.begin() + static_cast<std::ptrdiff_t>(k)));
        model_.erase(model_.begin(), model_.begin() + static_cast<std::ptrdiff_t>(k));
        check();
    }
    void clear() {
        store_.clear();
        model_.clear();
        check();
    }
    EventTexts& store() { return store_; }

private:
    void check() {
        ASSERT_EQ(store_.size(), model_.size());
        ASSERT_EQ(store_.empty(), model_.empty());
        ASSERT_EQ(all(store_), std::vector<std::string>(model_.begin(), model_.end()));
        if (!model_.empty()) ASSERT_EQ(store_.front(), model_.front());
    }

    EventTexts store_;
    std::deque<std::string> model_;
};

std::string text_of(std::size_t size, std::size_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (seed * 7 + i) % 26);
    return s;
}

// Fills `blocks` blocks with texts of 1,000 bytes and takes them all out:
// each block but the one written last becomes a spare.
void fill_and_empty(EventTexts& texts, std::size_t blocks) {
    const std::string text = text_of(1000, blocks);
    for (std::size_t i = 0; i < blocks * (EventTexts::kBlockSize / 1004); ++i) texts.push_back(text);
    texts.pop_front(texts.size());
}

TEST(EventTexts, KeepsOrderAndContentsAcrossBlocks) {
    Mirror m;
    // Enough kilobyte texts to fill several blocks, some of them empty texts
    // and some landing exactly on a block's end.
    const std::size_t per_block = EventTexts::kBlockSize / 1024;
    for (std::size_t i = 0; i < 3 * per_block; ++i) m.store().push_back(text_of(i % 50 == 0 ? 0 : 1020, i));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 3 * per_block; ++i) expected.push_back(text_of(i % 50 == 0 ? 0 : 1020, i));
    EXPECT_EQ(all(m.store()), expected);
    EXPECT_GE(m.store().mapped_bytes(), 3 * EventTexts::kBlockSize);

    // Taken out in batches as the reporting task does, the rest keeps its order.
    const auto batch = m.store().take_front(50);
    EXPECT_EQ(batch, std::vector<std::string>(expected.begin(), expected.begin() + 50));
    m.store().pop_front(per_block);
    EXPECT_EQ(all(m.store()), std::vector<std::string>(expected.begin() + 50 + static_cast<std::ptrdiff_t>(per_block),
                                                       expected.end()));
    EXPECT_EQ(m.store().take_front(1'000'000).size(), expected.size() - 50 - per_block);
    EXPECT_TRUE(m.store().empty());
    EXPECT_TRUE(m.store().take_front(50).empty());
    // The emptied blocks stay as spares until two looks find them untaken,
    // but for the one written next.
    EXPECT_GE(m.store().mapped_bytes(), 3 * EventTexts::kBlockSize);
    m.store().release_idle_spares();
    EXPECT_GE(m.store().mapped_bytes(), 3 * EventTexts::kBlockSize) << "not known to be idle yet";
    m.store().release_idle_spares();
    EXPECT_EQ(m.store().mapped_bytes(), EventTexts::kBlockSize);
}

TEST(EventTexts, MixesLargeTextsEmptyingAndRefilling) {
    Mirror m;
    const std::string huge = text_of(EventTexts::kBlockSize + 5000, 3);  // a block of its own
    m.push("first");
    m.push(huge);
    m.push("after the large one");
    m.pop(1);
    m.take(1);
    m.take(5);  // more than held
    m.push(text_of(EventTexts::kBlockSize - 4, 1));  // exactly a block with its length
    m.push("x");
    m.pop(2);
    m.pop(3);  // nothing left to pop
    m.push(huge);  // the emptied block is too small: replaced
    m.push("");
    m.clear();
    m.push("again");
    for (std::size_t i = 0; i < 3000; ++i) m.store().push_back(text_of(700 + i % 300, i));
    m.clear();
    EXPECT_TRUE(m.store().empty());
    m.push("last");
}

// Under the queue's lock texts go in without mapping while a block has
// room; a block mapped beforehand is taken only when none has.
TEST(EventTexts, AppendsWithoutMappingWhileABlockHasRoom) {
    EventTexts texts;
    EXPECT_FALSE(texts.push_back_now("first")) << "no block yet";
    EXPECT_TRUE(texts.empty());
    EventTexts::Room room = EventTexts::room_for(5);
    texts.push_back("first", room);
    std::vector<std::string> expected{"first"};
    std::size_t fitted = 1;
    while (texts.push_back_now(text_of(1000, fitted))) expected.push_back(text_of(1000, fitted++));
    EXPECT_EQ(texts.mapped_bytes(), EventTexts::kBlockSize);
    EXPECT_GE(fitted, EventTexts::kBlockSize / 1004);

    EventTexts::Room small = EventTexts::room_for(10);  // too small for what comes: replaced
    const std::string large = text_of(EventTexts::kBlockSize * 2, 9);
    texts.push_back(large, small);
    expected.push_back(large);
    EventTexts::Room unused = EventTexts::room_for(10);
    texts.push_back("in the large one's last page", unused);  // the room stays unused
    expected.emplace_back("in the large one's last page");
    EXPECT_FALSE(texts.push_back_now(text_of(5000, 1))) << "no block has room, and no spare is kept yet";
    EXPECT_EQ(all(texts), expected);

    // Emptied, the standard block is kept: the next text goes in without mapping.
    texts.pop_front(fitted);
    const std::size_t mapped = texts.mapped_bytes();
    EXPECT_TRUE(texts.push_back_now(text_of(5000, 1)));
    EXPECT_EQ(texts.mapped_bytes(), mapped);
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(fitted));
    expected.push_back(text_of(5000, 1));
    EXPECT_EQ(all(texts), expected);
}

// A small room, taken by a producer while another maps the next standard
// block: the texts after it go into its room until it is full, then into
// the standard block; it is never kept as a spare, and goes back once its
// texts are taken.
TEST(EventTexts, ASmallRoomHoldsTextsBetweenBlocksAndGoesOnceEmptied) {
    EventTexts texts;
    EventTexts::Room first = EventTexts::room_for(5);
    std::vector<std::string> expected;
    expected.push_back(text_of(1000, 0));
    texts.push_back(expected.back(), first);
    while (texts.push_back_now(text_of(1000, expected.size()))) expected.push_back(text_of(1000, expected.size()));

    EventTexts::Room small = EventTexts::small_room_for(1000);
    texts.push_back(text_of(1000, expected.size()), small);
    expected.push_back(text_of(1000, expected.size()));
    EXPECT_EQ(texts.mapped_bytes(), EventTexts::kBlockSize + EventTexts::kSmallRoomSize);
    std::size_t in_small = 1;
    while (texts.push_back_now(text_of(1000, expected.size()))) {
        expected.push_back(text_of(1000, expected.size()));
        ++in_small;
    }
    EXPECT_EQ(in_small, EventTexts::kSmallRoomSize / 1004);

    // The standard block mapped meanwhile arrives: it takes what follows.
    EventTexts::Room next = EventTexts::room_for(1000);
    texts.push_back(text_of(1000, expected.size()), next);
    expected.push_back(text_of(1000, expected.size()));
    EventTexts::Room unused = EventTexts::small_room_for(10);
    texts.keep_spare(unused);  // a small room is no spare
    EXPECT_EQ(texts.spare_count(), 0u);
    EXPECT_EQ(all(texts), expected);

    // Taken: the first block becomes a spare, the small one goes.
    const std::size_t before_small = expected.size() - in_small - 1;
    EXPECT_EQ(texts.take_front(before_small + in_small),
              std::vector<std::string>(expected.begin(), expected.end() - 1));
    EXPECT_EQ(texts.mapped_bytes(), 2 * EventTexts::kBlockSize);
    EXPECT_EQ(texts.spare_count(), 1u);
    EXPECT_EQ(all(texts), std::vector<std::string>{expected.back()});
}

// Of the rooms mapped by producers that another producer beat to it, one is
// kept for the next block; emptied blocks are kept, a bounded number of
// them, until they have lain unused between two looks.
TEST(EventTexts, KeepsABoundedNumberOfUnneededRoomsAsSpares) {
    EventTexts texts;
    EventTexts::Room first = EventTexts::room_for(5);
    texts.push_back("first", first);
    for (int i = 0; i < 6; ++i) {
        EventTexts::Room lost = EventTexts::room_for(5);
        texts.push_back("x", lost);  // the block held has room: the room is not used
        texts.keep_spare(lost);
    }
    const std::size_t held = 7;
    EXPECT_EQ(texts.mapped_bytes(), 2 * EventTexts::kBlockSize) << "one room kept: the others stay resident for nothing";
    const std::size_t with_spares = texts.mapped_bytes();

    // A larger room is never a spare: it stays with its holder.
    const std::string large = text_of(EventTexts::kBlockSize * 2, 4);
    EventTexts::Room big = EventTexts::room_for(large.size());
    texts.keep_spare(big);
    EXPECT_EQ(texts.mapped_bytes(), with_spares);

    // The next block comes from the spare, without mapping.
    std::size_t pushed = held;
    for (std::size_t i = 0; i < EventTexts::kBlockSize / 1004; ++i, ++pushed)
        ASSERT_TRUE(texts.push_back_now(text_of(1000, i))) << i;
    EXPECT_EQ(texts.mapped_bytes(), with_spares);
    EXPECT_EQ(texts.size(), pushed);
    // Two blocks' worth more: the spare, then a block mapped.
    for (std::size_t i = 0; i < 2 * (EventTexts::kBlockSize / 1004); ++i, ++pushed) texts.push_back(text_of(1000, i));
    EXPECT_EQ(texts.mapped_bytes(), 3 * EventTexts::kBlockSize);

    // Drained: the blocks stay as spares until they have lain unused
    // between two looks; the block written next stays.
    EXPECT_EQ(texts.take_front(pushed).size(), pushed);
    EXPECT_EQ(texts.mapped_bytes(), 3 * EventTexts::kBlockSize);
    texts.release_idle_spares();
    texts.release_idle_spares();
    EXPECT_EQ(texts.mapped_bytes(), EventTexts::kBlockSize);
}

// The spares taken between two looks are kept; only those that lay unused
// all along go.
TEST(EventTexts, ReleasesOnlyTheSparesLeftUntakenBetweenTwoLooks) {
    EventTexts texts;
    const std::string text = text_of(1000, 1);
    const std::size_t per_block = EventTexts::kBlockSize / 1004;
    fill_and_empty(texts, 4);
    ASSERT_EQ(texts.spare_count(), 3u);
    texts.release_idle_spares();  // starts the count
    // One block's worth and more: one spare taken.
    for (std::size_t i = 0; i < per_block + 10; ++i) ASSERT_TRUE(texts.push_back_now(text));
    EXPECT_EQ(texts.spare_count(), 2u);
    texts.release_idle_spares();
    EXPECT_EQ(texts.spare_count(), 0u) << "the two never taken";
    EXPECT_EQ(texts.mapped_bytes(), 2 * EventTexts::kBlockSize) << "the blocks holding texts";
    EXPECT_EQ(texts.size(), per_block + 10);
}

// Blocks cycling through the spares keep their pages: refilling them costs
// no page faults (a spare without its pages would fault in 512 of them on
// the worker that takes it).
TEST(EventTexts, ReusedBlocksCostNoPageFaults) {
    EventTexts texts;
    const std::string text = text_of(1000, 2);
    const std::size_t count = 3 * EventTexts::kBlockSize / 1004;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(text);
    texts.pop_front(count);
    for (std::size_t i = 0; i < count; ++i) texts.push_back(text);  // the shadow pages of a checked build too
    texts.pop_front(count);
    const std::size_t mapped = texts.mapped_bytes();
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(texts.push_back_now(text)) << i;
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    EXPECT_EQ(texts.mapped_bytes(), mapped);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 64) << "over three blocks of 512 pages each";
}

// A block mapped for one large text goes back once that text has left,
// even when it is the only block.
TEST(EventTexts, ALargeTextsBlockGoesOnceTheTextHasLeft) {
    EventTexts texts;
    texts.push_back(text_of(EventTexts::kBlockSize + 5000, 5));
    EXPECT_GT(texts.mapped_bytes(), EventTexts::kBlockSize);
    EXPECT_EQ(texts.take_front(1).size(), 1u);
    EXPECT_EQ(texts.mapped_bytes(), 0u);
    texts.push_back("next");
    EXPECT_EQ(all(texts), std::vector<std::string>{"next"});
}

// Each text keeps the form it was queued with, across blocks.
TEST(EventTexts, KeepsEachTextsForm) {
    EventTexts texts;
    const std::size_t count = 2 * EventTexts::kBlockSize / 1004 + 7;
    for (std::size_t i = 0; i < count; ++i)
        texts.push_back(text_of(1000, i), i % 3 == 0 ? EventTextForm::canonical : EventTextForm::unchecked);
    texts.pop_front(5);
    std::size_t i = 5;
    for (auto it = texts.begin(); it != texts.end(); ++it, ++i) {
        ASSERT_EQ(*it, text_of(1000, i));
        ASSERT_EQ(it.form(), i % 3 == 0 ? EventTextForm::canonical : EventTextForm::unchecked) << i;
    }
    EXPECT_EQ(i, count);
}

// Spares a producer mapped in small pages give way, one by one, to blocks
// mapped in large pages, which start on a large page's boundary, come with
// their pages in place and hold texts as any other block.
TEST(EventTexts, SparesInSmallPagesGiveWayToBlocksInLargePages) {
    EventTexts texts;
    const std::size_t per_block = EventTexts::kBlockSize / 1004;
    fill_and_empty(texts, 3);
    ASSERT_EQ(texts.spare_count(), 2u);
    const std::size_t mapped = texts.mapped_bytes();
    while (texts.has_small_spare()) {
        EventTexts::Room large = EventTexts::large_room();
        texts.replace_small_spare(large);  // `large` now holds the small block, unmapped here
        EXPECT_EQ(texts.mapped_bytes(), mapped);
    }
    EXPECT_EQ(texts.spare_count(), 2u);
    // With no small spare left, a large block is one more spare while there
    // is a place for it.
    EventTexts::Room more = EventTexts::large_room();
    texts.replace_small_spare(more);
    EXPECT_EQ(texts.spare_count(), 3u);

    // The texts to come fill the held block, then the spares: the first
    // text of a large one starts on a large page's boundary, and none
    // faults a page in.
    const std::string next = text_of(1000, 4);
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    std::size_t large_starts = 0;
    for (std::size_t i = 0; i < 4 * per_block; ++i) {
        char* place = texts.reserve_back_now(next.size());
        ASSERT_NE(place, nullptr) << i;
        EventTexts::fill(place, next);
        if (reinterpret_cast<std::uintptr_t>(place) % EventTexts::kLargePage == 0) ++large_starts;
    }
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    // A small block may happen to start on such a boundary too.
    EXPECT_GE(large_starts, 3u);
    // A checked build also faults in the large blocks' shadow (64 pages
    // each) and its allocator's own; blocks without their pages in place
    // would fault 512 pages each.
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 512) << "over four blocks of 512 pages each";
    EXPECT_EQ(texts.size(), 4 * per_block);
    for (const std::string_view t : texts) ASSERT_EQ(t, next);
}

}  // namespace
}  // namespace velder::proxy::test
