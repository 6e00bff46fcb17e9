#include "caching/ttl_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "caching/fake_clock.hpp"
#include "caching/seeded_hash.hpp"
#include "caching/wall_clock.hpp"

using namespace velder::caching;
using namespace std::chrono_literals;
using velder::caching::test::FakeClock;

namespace {

std::vector<std::string> sorted_keys(const TtlCache<std::string, int>& c) {
    std::vector<std::string> out;
    for (const auto* k : c.keys()) out.push_back(*k);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<int> sorted_values(const TtlCache<std::string, int>& c) {
    std::vector<int> out;
    for (const auto* v : c.values()) out.push_back(*v);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// An entry is current while now < expires_at; at expires_at it is expired.
// Expired entries stay counted until a purge and revive if the clock steps back.
TEST(CachingTtlMap, WallClockLookupRule) {
    FakeClock clock;
    TtlMap<std::string, int> m(clock.fn());
    const WallTime t0 = clock.now();
    m.insert("past", 1, t0 - 1s);
    m.insert("now", 2, t0);
    m.insert("next-ns", 3, t0 + 1ns);
    m.insert("later", 4, t0 + 10s);

    EXPECT_EQ(m.get("past"), nullptr);
    EXPECT_EQ(m.get("now"), nullptr);
    ASSERT_NE(m.get("next-ns"), nullptr);
    EXPECT_EQ(*m.get("next-ns"), 3);
    EXPECT_EQ(m.get("missing"), nullptr);
    EXPECT_EQ(sorted_keys(m), (std::vector<std::string>{"later", "next-ns"}));
    EXPECT_EQ(sorted_values(m), (std::vector<int>{3, 4}));
    EXPECT_EQ(m.len(), 4u) << "len counts expired entries";
    EXPECT_FALSE(m.is_empty());

    clock.advance(10s);  // forward past "later"
    EXPECT_EQ(m.get("later"), nullptr);
    EXPECT_TRUE(m.keys().empty());

    clock.set(t0 - 2s);  // back: every unpurged entry is current again
    EXPECT_EQ(sorted_values(m), (std::vector<int>{1, 2, 3, 4}));
}

TEST(CachingTtlMap, PurgeRemovesExactlyTheExpired) {
    FakeClock clock;
    TtlMap<std::string, int> m(clock.fn());
    const WallTime t0 = clock.now();
    m.insert("past", 1, t0 - 1s);
    m.insert("now", 2, t0);
    m.insert("later", 3, t0 + 1s);
    m.insert("far", 4, WallTime::max());

    m.purge_expired();
    EXPECT_EQ(m.len(), 2u);
    EXPECT_EQ(sorted_keys(m), (std::vector<std::string>{"far", "later"}));

    clock.set(t0 - 1h);  // a step back after the purge revives nothing
    EXPECT_EQ(m.get("past"), nullptr);
    EXPECT_EQ(m.len(), 2u);

    clock.set(t0 + 1s);
    m.purge_expired();
    EXPECT_EQ(sorted_keys(m), (std::vector<std::string>{"far"}));
}

namespace {

// Equal by name only, so the test can tell which of two equal keys is stored.
struct TaggedKey {
    std::string name;
    int tag = 0;
    friend bool operator==(const TaggedKey& a, const TaggedKey& b) { return a.name == b.name; }
};
void hash_append(SipHasher& h, const TaggedKey& k) noexcept { hash_append(h, k.name); }

}  // namespace

TEST(CachingTtlMap, InsertOverExistingKeyReplacesValueAndExpiryKeepsStoredKey) {
    FakeClock clock;
    TtlMap<TaggedKey, int> m(clock.fn());
    const WallTime t0 = clock.now();
    m.insert({"k", 1}, 10, t0 + 1h);
    m.insert({"k", 2}, 20, t0 - 1s);  // expiry moves into the past
    EXPECT_EQ(m.len(), 1u);
    EXPECT_EQ(m.get({"k", 0}), nullptr);

    m.insert({"k", 3}, 30, t0 + 1s);  // and back again, over an expired entry
    ASSERT_NE(m.get({"k", 0}), nullptr);
    EXPECT_EQ(*m.get({"k", 0}), 30);
    ASSERT_EQ(m.keys().size(), 1u);
    EXPECT_EQ(m.keys()[0]->tag, 1) << "the first stored key stays";
}

TEST(CachingTtlMap, NoopCacheStoresNothing) {
    NoopTtlCache<std::string, int> c;
    c.insert("k", 1, WallTime::max());
    EXPECT_EQ(c.get("k"), nullptr);
    EXPECT_EQ(c.len(), 0u);
    EXPECT_TRUE(c.is_empty());
    EXPECT_TRUE(c.keys().empty());
    EXPECT_TRUE(c.values().empty());
    c.purge_expired();
    EXPECT_TRUE(c.is_empty());
}

TEST(CachingWallClock, ExpiryAfterSaturatesAtTheLargestTime) {
    constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
    const WallTime t0 = FakeClock::kStart;
    const WallTime near_end = WallTime::max() - 5s;  // exactly 5 whole seconds of room
    struct Case {
        WallTime now;
        std::uint64_t seconds;
        WallTime expected;
    };
    const Case cases[] = {
        {t0, 0, t0},
        {t0, 300, t0 + 300s},
        {t0, std::numeric_limits<std::uint32_t>::max(), t0 + std::chrono::seconds(4294967295LL)},
        {t0, kMaxU64, WallTime::max()},
        {t0, kMaxU64 / 1'000'000'000, WallTime::max()},  // beyond the clock once scaled to ticks
        {near_end, 4, WallTime::max() - 1s},
        {near_end, 5, WallTime::max()},
        {near_end, 6, WallTime::max()},
        {WallTime::max(), 1, WallTime::max()},
        {WallTime::min(), 1, WallTime::min() + 1s},  // far before the epoch
        {WallTime::min(), kMaxU64, WallTime::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expiry_after(c.now, c.seconds), c.expected)
            << "now " << c.now.time_since_epoch().count() << " + " << c.seconds << " s";
    }
}

TEST(CachingSeededHash, SipHashReferenceVectorsAndSeedMatters) {
    // Reference vectors of SipHash-2-4: key 00..0f, messages "" and 00..0e.
    const HashSeed key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    unsigned char msg[15];
    for (int i = 0; i < 15; ++i) msg[i] = static_cast<unsigned char>(i);
    BasicSipHasher<2, 4> empty(key);
    EXPECT_EQ(empty.finish(), 0x726fdb47dd0e0e31ULL);
    BasicSipHasher<2, 4> whole(key);
    whole.write(msg, 15);
    EXPECT_EQ(whole.finish(), 0xa129ca6149be45e5ULL);
    BasicSipHasher<2, 4> pieces(key);  // fed in uneven pieces: the same digest
    pieces.write(msg, 3);
    pieces.write(msg + 3, 9);
    pieces.write(msg + 12, 3);
    EXPECT_EQ(pieces.finish(), 0xa129ca6149be45e5ULL);

    const SeededHash<std::string> a{HashSeed{1, 2}}, b{HashSeed{3, 4}};
    EXPECT_EQ(a("example.com"), a("example.com"));
    EXPECT_NE(a("example.com"), b("example.com"));
}
