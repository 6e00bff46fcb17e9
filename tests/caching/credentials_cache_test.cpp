#include "caching/credentials_cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caching/fake_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "testing/block_on.hpp"

namespace asio = boost::asio;
using namespace velder::caching;
using namespace std::chrono_literals;
using velder::caching::test::FakeClock;
using velder::testing::block_on;
using velder::types::CollectedHttpData;
using velder::types::CollectLocation;
using velder::types::ReceivedCredential;

namespace {

const AssessmentTexts kAssessments{R"({"agent":1})", R"({"host":null})"};

SharedCollectedData collected(std::string value) {
    return std::make_shared<const std::vector<CollectedHttpData>>(
        std::vector<CollectedHttpData>{{CollectLocation::Header, {{"x-user"}}, std::move(value)}});
}

std::shared_ptr<const CredentialsRequestContext> context(SharedCollectedData data = collected("alice")) {
    return make_credentials_request_context("dir-1", kAssessments, std::move(data));
}

CacheHandle<CredentialsTtlMap> local_cache(const FakeClock& clock) {
    return make_cache_handle(std::make_unique<CredentialsTtlMap>(clock.fn()));
}

std::vector<std::string> names_of(const std::vector<ReceivedCredential>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name);
    return out;
}

}  // namespace

// Every request builds its own context: equal circumstances must meet in the
// same entry, different ones (collected data, workload assessment, ...) never.
TEST(CachingCredentialsKey, EqualityAndHashByValue) {
    const SeededHash<CredentialsCacheKey> hash{HashSeed::random()};
    const CredentialsCacheKey base{context(), "TOKEN"};

    const CredentialsCacheKey same_values{context(collected("alice")), "TOKEN"};
    EXPECT_EQ(base, same_values);
    EXPECT_EQ(hash(base), hash(same_values));
    EXPECT_EQ(base, (CredentialsCacheKey{base.request_context, "TOKEN"}));

    struct Case {
        const char* name;
        CredentialsCacheKey key;
    };
    const Case different[] = {
        {"credential name", {context(), "OTHER"}},
        {"credential name case", {context(), "token"}},
        {"collected value", {context(collected("bob")), "TOKEN"}},
        {"no collected data", {context(nullptr), "TOKEN"}},
        {"empty collected list", {context(std::make_shared<const std::vector<CollectedHttpData>>()), "TOKEN"}},
        {"directive id", {make_credentials_request_context("dir-2", kAssessments, collected("alice")), "TOKEN"}},
        {"no workload assessment",
         {make_credentials_request_context("dir-1", {kAssessments.agent, std::nullopt}, collected("alice")), "TOKEN"}},
        {"agent assessment",
         {make_credentials_request_context("dir-1", {R"({"agent":2})", kAssessments.workload}, collected("alice")),
          "TOKEN"}},
    };
    for (const auto& c : different) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(base == c.key);
        EXPECT_NE(hash(base), hash(c.key));
    }
}

TEST(CachingCredentialsCache, LookUpHitsOnlyCurrentEntriesUnderTheirOwnNames) {
    FakeClock clock;
    auto cache = local_cache(clock);
    // The response carries "A" and "X" (asked for "Y"): records are stored
    // under the names they carry, tag unchanged.
    const std::vector<ReceivedCredential> received{{"A", "a-value", 0}, {"X", "x-value", 7}};
    block_on(cache_credentials(cache, context(), received, 60, clock.now()));

    auto all = block_on(lookup_cached_credentials(cache, context(), {"X", "A"}));
    ASSERT_EQ(names_of(all), (std::vector<std::string>{"X", "A"}));
    EXPECT_EQ(all[0], received[1]);
    EXPECT_EQ(all[1], received[0]);

    auto partial = block_on(lookup_cached_credentials(cache, context(), {"A", "Y"}));
    EXPECT_EQ(names_of(partial), (std::vector<std::string>{"A"})) << "a miss leaves a gap the caller must fill";

    EXPECT_TRUE(block_on(lookup_cached_credentials(cache, context(collected("bob")), {"A"})).empty());

    clock.advance(60s);
    EXPECT_TRUE(block_on(lookup_cached_credentials(cache, context(), {"A", "X"})).empty());
    EXPECT_EQ(cache->try_read().value()->len(), 2u);

    // A new response replaces the expired records under the same keys.
    block_on(cache_credentials(cache, context(), {{"A", "a2", 0}}, 60, clock.now()));
    auto renewed = block_on(lookup_cached_credentials(cache, context(), {"A"}));
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_EQ(renewed[0].value, "a2");
    EXPECT_EQ(cache->try_read().value()->len(), 2u);
}

// A stamp is checked without the lock: whatever another thread writes into
// the cache after the look-ups (an insert, a purge, even a write guard
// taken and let go) must end it, and so must the earliest expiry.
TEST(CachingCredentialsCache, StampEndsWithAnyWriteOrExpiry) {
    FakeClock clock;
    auto cache = local_cache(clock);
    block_on(cache_credentials(cache, context(), {{"A", "a", 0}}, 60, clock.now()));
    block_on(cache_credentials(cache, context(), {{"B", "b", 0}}, 30, clock.now()));
    const std::vector<std::string> names{"A", "B"};
    const auto stamped = [&] {
        CredentialsStamp stamp;
        EXPECT_TRUE(try_lookup_all_cached_credentials(cache, context(), names, &stamp).has_value());
        EXPECT_TRUE(stamp_holds(cache, stamp));
        return stamp;
    };
    const auto on_other_thread = [](auto body) { std::thread(body).join(); };
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"an insert of another entry",
         [&] {
             on_other_thread([&] {
                 block_on(cache_credentials(cache, context(collected("bob")), {{"C", "c", 0}}, 60, clock.now()));
             });
         }},
        {"a purge", [&] { on_other_thread([&] { block_on(cache->write())->purge_expired(); }); }},
        {"a write guard let go", [&] { on_other_thread([&] { (void)cache->try_write(); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stamp = stamped();
        c.change();
        EXPECT_FALSE(stamp_holds(cache, stamp));
        EXPECT_TRUE(stamp_holds(cache, stamped()));
    }
    // Expiry: judged at the given instant or on the map's clock.
    const auto stamp = stamped();
    EXPECT_FALSE(stamp_holds(cache, stamp, clock.now() + 30s));
    EXPECT_TRUE(stamp_holds(cache, stamp, clock.now() + 29s));
    clock.advance(30s);
    EXPECT_FALSE(stamp_holds(cache, stamp));
    // Look-ups on either side of a write do not make one stamp.
    CredentialsStamp mixed;
    clock.set(FakeClock::kStart);
    ASSERT_TRUE(try_lookup_all_cached_credentials(cache, context(), {&names[0], 1}, &mixed).has_value());
    on_other_thread([&] { (void)cache->try_write(); });
    ASSERT_TRUE(try_lookup_all_cached_credentials(cache, context(), {&names[1], 1}, &mixed).has_value());
    EXPECT_FALSE(stamp_holds(cache, mixed));
}

// The process-wide cache: created once, and its first use starts the purge task.
TEST(CachingCredentialsCache, FirstUseCreatesOneCacheAndStartsItsPurge) {
    velder::runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    velder::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        auto cache = credentials_cache();
        EXPECT_EQ(cache.get(), credentials_cache().get());
        {
            // One worker thread and no suspension since creation: the purge
            // task has not run yet.
            auto c = cache->try_write();
            EXPECT_TRUE(c.has_value());
            if (!c) co_return;
            (*c)->insert({context(), "EXPIRED"}, {"EXPIRED", "v", 0}, wall_now() - 1s);
        }
        const auto give_up = velder::runtime::Clock::now() + 5s;
        for (;;) {
            if (auto c = cache->try_read(); c && (*c)->is_empty()) break;
            if (velder::runtime::Clock::now() > give_up) {
                ADD_FAILURE() << "the purge task did not remove the expired entry";
                break;
            }
            co_await velder::runtime::sleep_for(1ms);
        }
    }());
}
