#include "caching/directive_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "caching/fake_clock.hpp"
#include "logging/capture.hpp"
#include "testing/block_on.hpp"

using namespace velder::caching;
using namespace std::chrono_literals;
using velder::caching::test::FakeClock;
using velder::directive::DirectiveRequest;
using velder::directive::new_directive_request;
using velder::directive::VelderDirective;
using velder::testing::block_on;

namespace {

const std::string kAgent =
    R"({"velder_version":"1.25.3544","aws":null,"azure":null,"k8s":null,"os":{"environment":{}},)"
    R"("korvelZarv":{"kerberos":null},"github":null,"gitlab":null,"gcp":null,"terraform":null,"oidc":null,)"
    R"("version":"1.0.0"})";
const std::string kWorkload = R"({"aws":null,"azure":null,"k8s":null,"host":null})";

DirectiveRequest ipv4_request(std::uint16_t source_port) {
    return new_directive_request({velder::net::Ipv4Address{127, 0, 0, 1}, source_port}, "backend", 443, "TCP", 8000);
}

VelderDirective sample_directive(std::string id) {
    VelderDirective d;
    d.version = "1.0.0";
    d.id = std::move(id);
    d.issued_at = "2024-01-01T00:00:00Z";
    d.expiration_time = "2024-01-01T01:00:00Z";
    return d;
}

}  // namespace

// Key = upper-case hex SHA-256 of request JSON ":" agent JSON ":" workload
// JSON (nothing when there is none). Digests computed independently.
TEST(CachingDirectiveKey, ExactKeys) {
    velder::net::Ipv6Address loopback6{};
    loopback6[15] = 1;
    const std::string r1 =
        R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":50000,"targetHost":"backend",)"
        R"("targetPort":443,"transportProtocol":"TCP"},"version":"1.0.0"})";
    const std::string r2 =
        R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":50001,"targetHost":"backend",)"
        R"("targetPort":443,"transportProtocol":"TCP"},"version":"1.0.0"})";
    const std::string r3 =
        "{\"network\":{\"proxyPort\":8080,\"sourceIP\":\"::1\",\"sourcePort\":1,\"targetHost\":\"B\xC3\xBC"
        "cher.example\",\"targetPort\":0,\"transportProtocol\":\"TCP\"},\"version\":\"1.0.0\"}";
    struct Case {
        const char* name;
        DirectiveRequest request;
        AssessmentTexts assessments;
        std::string text;
        const char* key;
    };
    const Case cases[] = {
        {"no workload assessment: text ends in ':'", ipv4_request(50000), {kAgent, std::nullopt},
         r1 + ":" + kAgent + ":", "6F6E0528E7819FADDF3DBF06E34750B1F3A9C45E152A6CF051194271A47EA452"},
        {"with workload assessment", ipv4_request(50000), {kAgent, kWorkload}, r1 + ":" + kAgent + ":" + kWorkload,
         "192622E0F38231F3FCB7E4CF731DAEB2F4069869D12DAA5D78D300113A6A7E05"},
        {"another source port: another key", ipv4_request(50001), {kAgent, std::nullopt}, r2 + ":" + kAgent + ":",
         "ECC3D919CF67B4C69CA2616E560A60EF1EA3D46CD2D2D3F2B60FA9A1BD276D09"},
        {"IPv6 source, non-ASCII host hashed as UTF-8",
         new_directive_request({loopback6, 1}, "B\xC3\xBC" "cher.example", 0, "TCP", 8080), {"{}", kWorkload},
         r3 + ":{}:" + kWorkload, "649CE18D5B95C02A209E6D6A1903BC201BAB049A381A85316F206AEB14DC7D1E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(directive_cache_key_text(c.request, c.assessments), c.text);
        EXPECT_EQ(directive_cache_key(c.request, c.assessments), c.key);
    }
    // An empty workload text from a request means "no workload assessment".
    EXPECT_EQ(AssessmentTexts::from_request_texts(kAgent, ""), (AssessmentTexts{kAgent, std::nullopt}));
}

// The debug line names the request and the key but masks the assessment
// texts (they can carry session tokens).
TEST(CachingDirectiveKey, DebugLineMasksAssessments) {
    velder::logging::CapturedLines log(velder::logging::Level::debug);
    const std::string secret_agent = R"({"aws":{"headers":{"x-amz-security-token":"SECRET"}}})";
    const auto request = ipv4_request(50000);
    const auto key = directive_cache_key(request, {secret_agent, kWorkload});
    const auto request_json = velder::directive::directive_request_to_json(request);
    EXPECT_TRUE(log.has_message("Hashed " + request_json + ":***REDACTED***:***REDACTED*** using SHA256 => " + key));
    EXPECT_TRUE(log.contains(" DEBUG korvel_caching::directive_cache"));
    EXPECT_FALSE(log.contains("SECRET"));

    log.clear();
    (void)directive_cache_key(request, {secret_agent, std::nullopt});
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.contains(":***REDACTED***: using SHA256 => "));
}

// Store only with a time-to-live; 0 stores an entry that is expired at once;
// the largest time-to-live saturates instead of wrapping into the past.
TEST(CachingDirectiveCache, StoreAndLookUpByTimeToLive) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> ttl;
        bool hit;
        std::size_t len;
    };
    const Case cases[] = {
        {"no time-to-live: not stored", std::nullopt, false, 0},
        {"zero: stored, expired at once", 0, false, 1},
        {"300 s", 300, true, 1},
        {"2^64-1 s: saturated", std::numeric_limits<std::uint64_t>::max(), true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        auto cache = make_cache_handle<DirectiveTtlCache>(std::make_unique<DirectiveTtlMap>(clock.fn()));
        const auto key = directive_cache_key(ipv4_request(50000), {kAgent, std::nullopt});
        block_on(cache_directive(cache, key, sample_directive("dir-1"), c.ttl, clock.now()));
        auto hit = block_on(lookup_cached_directive(cache, key));
        EXPECT_EQ(hit.has_value(), c.hit);
        if (hit) {
            EXPECT_EQ(**hit, sample_directive("dir-1"));
        }
        EXPECT_EQ(cache->try_read().value()->len(), c.len);
        EXPECT_FALSE(block_on(lookup_cached_directive(cache, "other-key")).has_value());
    }
}

TEST(CachingDirectiveCache, EntryExpiresWithTheWallClockAndIsReplaced) {
    FakeClock clock;
    auto cache = make_cache_handle<DirectiveTtlCache>(std::make_unique<DirectiveTtlMap>(clock.fn()));
    block_on(cache_directive(cache, "K", sample_directive("old"), 300, clock.now()));
    clock.advance(299s);
    // Hits share the one cached directive; a holder keeps it past the expiry.
    auto held = block_on(lookup_cached_directive(cache, "K"));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->get(), block_on(lookup_cached_directive(cache, "K")).value().get());
    clock.advance(1s);
    EXPECT_FALSE(block_on(lookup_cached_directive(cache, "K")).has_value());
    EXPECT_EQ((*held)->id, "old");

    block_on(cache_directive(cache, "K", sample_directive("new"), 60, clock.now()));
    auto hit = block_on(lookup_cached_directive(cache, "K"));
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ((*hit)->id, "new");
    EXPECT_EQ(cache->try_read().value()->len(), 1u);
}

// The look-up without waiting remembers the entry it found last: each step
// it takes must give what the awaited look-up gives for the same cache, key
// and time, through replacements, expiry, purges and other caches.
TEST(CachingDirectiveCache, LookUpNowAgreesWithTheAwaitedOneStepByStep) {
    FakeClock clock;
    auto a = make_cache_handle<DirectiveTtlCache>(std::make_unique<DirectiveTtlMap>(clock.fn()));
    auto b = make_cache_handle<DirectiveTtlCache>(std::make_unique<DirectiveTtlMap>(clock.fn()));
    const auto id_of = [](const std::optional<SharedDirective>& d) { return d ? (*d)->id : std::string("-"); };
    const auto check = [&](const DirectiveCacheHandle& cache, const std::string& key, const std::string& expected) {
        SCOPED_TRACE(key + " expecting " + expected);
        EXPECT_EQ(id_of(try_lookup_cached_directive(cache, key)), expected);
        EXPECT_EQ(id_of(try_lookup_cached_directive(cache, key)), expected);
        EXPECT_EQ(id_of(block_on(lookup_cached_directive(cache, key))), expected);
    };
    check(a, "K", "-");
    block_on(cache_directive(a, "K", sample_directive("a1"), 300, clock.now()));
    block_on(cache_directive(b, "K", sample_directive("b1"), 100, clock.now()));
    check(a, "K", "a1");
    check(b, "K", "b1");
    check(a, "K", "a1");
    check(a, "L", "-");
    check(a, "K", "a1");
    // Replaced under the same key.
    block_on(cache_directive(a, "K", sample_directive("a2"), 300, clock.now()));
    check(a, "K", "a2");
    // Expired in one cache, not in the other; a purge takes it away for good.
    clock.advance(100s);
    check(b, "K", "-");
    check(a, "K", "a2");
    block_on(b->write())->purge_expired();
    check(b, "K", "-");
    block_on(cache_directive(b, "K", sample_directive("b2"), 300, clock.now()));
    check(b, "K", "b2");
    clock.advance(200s);
    check(a, "K", "-");
    check(b, "K", "b2");
    // A cache gone and another made in its place.
    a.reset();
    a = make_cache_handle<DirectiveTtlCache>(std::make_unique<DirectiveTtlMap>(clock.fn()));
    check(a, "K", "-");
    block_on(cache_directive(a, "K", sample_directive("a3"), 300, clock.now()));
    check(a, "K", "a3");
}

// The look-up without waiting checks its memo without the lock: a change
// another thread makes (a replacement, a purge) must still be seen at once,
// and a hit must stay usable after its entry is replaced.
TEST(CachingDirectiveCache, LookUpNowSeesWhatOtherThreadsChange) {
    FakeClock clock;
    auto cache = make_cache_handle<DirectiveTtlCache>(std::make_unique<DirectiveTtlMap>(clock.fn()));
    const auto id_of = [](const std::optional<SharedDirective>& d) { return d ? (*d)->id : std::string("-"); };
    const auto on_other_thread = [](auto body) { std::thread(body).join(); };
    block_on(cache_directive(cache, "K", sample_directive("v1"), 300, clock.now()));
    const auto first = try_lookup_cached_directive(cache, "K");
    EXPECT_EQ(id_of(first), "v1");
    EXPECT_EQ(id_of(try_lookup_cached_directive(cache, "K")), "v1");

    on_other_thread([&] { block_on(cache_directive(cache, "K", sample_directive("v2"), 300, clock.now())); });
    EXPECT_EQ(id_of(try_lookup_cached_directive(cache, "K")), "v2");
    EXPECT_EQ(id_of(first), "v1");
    // Another thread's own memo agrees, and its hits share the one directive.
    on_other_thread([&] {
        const auto there = try_lookup_cached_directive(cache, "K");
        EXPECT_EQ(id_of(there), "v2");
        EXPECT_EQ(there->get(), try_lookup_cached_directive(cache, "K")->get());
    });
    EXPECT_EQ(id_of(try_lookup_cached_directive(cache, "K")), "v2");

    // A write guard holds the look-up back even before it changes anything.
    {
        auto w = cache->try_write();
        ASSERT_TRUE(w.has_value());
        EXPECT_FALSE(try_lookup_cached_directive(cache, "K").has_value());
    }
    EXPECT_EQ(id_of(try_lookup_cached_directive(cache, "K")), "v2");
    clock.advance(300s);
    on_other_thread([&] { block_on(cache->write())->purge_expired(); });
    EXPECT_EQ(id_of(try_lookup_cached_directive(cache, "K")), "-");
    on_other_thread([&] { block_on(cache_directive(cache, "K", sample_directive("v3"), 300, clock.now())); });
    EXPECT_EQ(id_of(try_lookup_cached_directive(cache, "K")), "v3");
    EXPECT_EQ(id_of(block_on(lookup_cached_directive(cache, "K"))), "v3");
}

// Disabled: every call gives a fresh no-op cache of its own; enabled: one
// process-wide cache.
TEST(CachingDirectiveCache, DisabledGivesFreshNoopCaches) {
    auto a = directive_cache(true);
    auto b = directive_cache(true);
    EXPECT_NE(a.get(), b.get());
    const auto key = directive_cache_key(ipv4_request(50000), {kAgent, std::nullopt});
    block_on(cache_directive(a, key, sample_directive("dir-1"), 300));
    EXPECT_FALSE(block_on(lookup_cached_directive(a, key)).has_value());
    EXPECT_EQ(a->try_read().value()->len(), 0u);

    auto shared = directive_cache(false);
    EXPECT_EQ(shared.get(), directive_cache(false).get());
    EXPECT_NE(shared.get(), a.get());
    block_on(cache_directive(shared, key, sample_directive("dir-1"), 300));
    EXPECT_TRUE(block_on(lookup_cached_directive(directive_cache(false), key)).has_value());
    EXPECT_FALSE(block_on(lookup_cached_directive(directive_cache(true), key)).has_value());
}
