// The per-host key-pair cache: lookup, creation, proactive renewal and expiry
// on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "proxy/tls/cert_test_signer.hpp"
#include "logging/capture.hpp"
#include "proxy/tls/tls_key_pair_cache.hpp"
#include "testing/block_on.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using caching::WallTime;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using velder::testing::block_on;

TEST(TlsKeyPairRenewal, ThresholdAndDefaultRules) {
    const WallTime c = WallTime(seconds(1'700'000'000));
    const KeyPairCacheEntry entry{{}, c + days(10), c};
    struct Case {
        std::optional<std::uint64_t> threshold;
        WallTime now;
        bool due;
    } cases[] = {
        // Without a threshold: past 80% of the time between caching and expiry.
        {std::nullopt, c + days(1), false},
        {std::nullopt, c + days(8), false},
        {std::nullopt, c + days(8) + seconds(1), true},
        // With one: from expiry minus the threshold on.
        {86400, c + days(9) - seconds(1), false},
        {86400, c + days(9), true},
        // 0: a pair that is still found is never due.
        {0, c + days(10) - nanoseconds(1), false},
        // A threshold reaching before the clock's range renews at once.
        {std::numeric_limits<std::uint64_t>::max(), c, true},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(key_pair_needs_renewal(entry, k.threshold, k.now), k.due)
            << (k.threshold ? std::to_string(*k.threshold) : "none") << " at +"
            << std::chrono::duration_cast<seconds>(k.now - c).count() << "s";
    }
    // Expiry before caching: no lifetime, due as soon as time moves on.
    const KeyPairCacheEntry backwards{{}, c - hours(1), c};
    EXPECT_FALSE(key_pair_needs_renewal(backwards, std::nullopt, c));
    EXPECT_TRUE(key_pair_needs_renewal(backwards, std::nullopt, c + nanoseconds(1)));
}

TEST(TlsKeyPairExpiry, EarliestNotAfterAndFarFutureDates) {
    test::CsrSigningCa ca;
    const std::time_t now = std::time(nullptr);
    auto chain = std::vector<DerBytes>{test::leaf_der_expiring(ca, now + 7200), test::leaf_der_expiring(ca, now + 3600)};
    auto e = cert_chain_expiry(chain);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->unix_seconds, now + 3600);
    EXPECT_EQ(e->at, WallTime(seconds(now + 3600)));

    // 9999-12-31T23:59:59Z lies beyond the clock's range: held at its end.
    auto far = cert_chain_expiry({test::leaf_der_expiring(ca, 253402300799)});
    ASSERT_TRUE(far) << far.error();
    EXPECT_EQ(far->unix_seconds, 253402300799);
    EXPECT_EQ(far->at, WallTime::max());

    auto empty = cert_chain_expiry({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "No valid expiration time found for key pair or certificate chain.");
    EXPECT_FALSE(cert_chain_expiry({DerBytes{0x30, 0x03, 0x01, 0x01, 0xff}}));
}

class TlsKeyPairCacheTest : public ::testing::Test {
protected:
    TlsKeyPairCacheTest() : start_(std::chrono::time_point_cast<seconds>(caching::wall_now())) {
        now_ = std::make_shared<WallTime>(start_);
        cache_ = new_key_pair_cache([now = now_] { return *now; });
        expires_ = std::chrono::system_clock::to_time_t(start_ + days(10));
    }

    void at(WallTime t) { *now_ = t; }

    // Counts creations; each gives a fresh key and a chain expiring in ten days.
    KeyPairCreator creator(bool fail = false, std::vector<DerBytes> chain = {}) {
        return [this, fail, chain]() -> asio::awaitable<KeyPairResult> {
            ++created_;
            if (fail) co_return tl::make_unexpected(boxed_error("control plane down"));
            TlsDecryptionKeyPair pair;
            pair.cert_chain = chain.empty() ? std::vector<DerBytes>{test::leaf_der_expiring(ca_, expires_)} : chain;
            pair.private_key = std::make_shared<const Pkcs8Key>(DerBytes{std::uint8_t(created_)});
            co_return pair;
        };
    }

    KeyPairResult get(const std::string& host, KeyPairCreator create, std::optional<std::uint64_t> threshold = {}) {
        return block_on(get_or_create_key_pair(cache_, host, std::move(create), threshold));
    }

    test::CsrSigningCa ca_;
    WallTime start_;
    std::shared_ptr<WallTime> now_;
    KeyPairCacheHandle cache_;
    std::time_t expires_ = 0;
    int created_ = 0;
};

TEST_F(TlsKeyPairCacheTest, CreatesOnceThenReusesUntilRenewalIsDue) {
    logging::CapturedLines log;
    auto first = get("api.example.com", creator());
    ASSERT_TRUE(first);
    EXPECT_EQ(created_, 1);
    EXPECT_TRUE(log.has_message("No cached key-pair found for api.example.com. Trying to create a new one."));
    EXPECT_TRUE(log.has_message("Caching key pair for api.example.com, expiring at " + std::to_string(expires_) + "."));

    at(start_ + days(8));
    auto hit = get("api.example.com", creator());
    ASSERT_TRUE(hit);
    EXPECT_EQ(created_, 1);
    EXPECT_EQ(hit->private_key, first->private_key);  // shared, not copied
    EXPECT_TRUE(log.has_message("Cached key-pair found for api.example.com."));
    // At trace level each certificate in use is shown as a byte string.
    EXPECT_TRUE(log.contains("Using cert: ")) << "trace line";
    EXPECT_TRUE(log.contains("b\"0\\x82"));

    // Another spelling of the host is another entry.
    ASSERT_TRUE(get("API.example.com", creator()));
    EXPECT_EQ(created_, 2);

    at(start_ + days(8) + seconds(2));
    auto renewed = get("api.example.com", creator());
    ASSERT_TRUE(renewed);
    EXPECT_EQ(created_, 3);
    EXPECT_NE(renewed->private_key, first->private_key);
    // The renewal is cached: no further creation right after it.
    ASSERT_TRUE(get("api.example.com", creator()));
    EXPECT_EQ(created_, 3);
}

TEST_F(TlsKeyPairCacheTest, ThresholdRenewalAndFailedRenewalKeepsTheCachedPair) {
    auto first = get("db", creator(), 86400);
    ASSERT_TRUE(first);
    at(start_ + days(9) - seconds(1));
    ASSERT_TRUE(get("db", creator(), 86400));
    EXPECT_EQ(created_, 1);

    at(start_ + days(9));
    logging::CapturedLines log;
    for (int i = 0; i < 2; ++i) {
        auto kept = get("db", creator(true), 86400);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->private_key, first->private_key);
    }
    // Every later tunnel tries again.
    EXPECT_EQ(created_, 3);
    EXPECT_TRUE(log.has_message(
        "Unable to proactively renew TLS decryption key pair: control plane down. Using the cached key pair."));
}

TEST_F(TlsKeyPairCacheTest, ExpiredEntryIsAMissAndFailedCreationIsGiven) {
    ASSERT_TRUE(get("h", creator()));
    at(WallTime(seconds(expires_)));  // expired, not yet purged
    auto failed = get("h", creator(true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), "control plane down");
    EXPECT_EQ(created_, 2);
    EXPECT_FALSE(block_on(lookup_key_pair(cache_, "h")));
}

TEST_F(TlsKeyPairCacheTest, PairThatCannotBeCachedIsUsedOnce) {
    logging::CapturedLines log;
    for (const auto& chain : {std::vector<DerBytes>{}, std::vector<DerBytes>{DerBytes{1, 2, 3}}}) {
        KeyPairCreator make = creator(false, chain);
        if (chain.empty()) {
            make = [this]() -> asio::awaitable<KeyPairResult> {
                ++created_;
                co_return TlsDecryptionKeyPair{{}, std::make_shared<const Pkcs8Key>(DerBytes{1})};
            };
        }
        auto pair = get("x", std::move(make));
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->cert_chain, chain);
    }
    EXPECT_EQ(created_, 2);
    EXPECT_FALSE(block_on(lookup_key_pair(cache_, "x")));
    EXPECT_TRUE(log.has_message(
        "Failed to cache new TLS decryption key pair for x: No valid expiration time found for key pair or certificate "
        "chain.."));
}

}  // namespace
}  // namespace velder::proxy
