// Each key of the issuer's key set is checked once, on the blocking pool.
#include "controlplane/checked_keys.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace velder::controlplane {
namespace {

namespace asio = boost::asio;

// A check that records which keys it saw and on which thread; keys with a
// "bad" exponent are unusable.
struct RecordingCheck {
    std::mutex m;
    std::vector<std::string> kids;
    std::set<std::thread::id> threads;

    CheckedKeys::Check function() {
        return [this](const Jwk& jwk) -> KeyCheckResult {
            std::lock_guard lock(m);
            kids.push_back(jwk.kid.value_or("-"));
            threads.insert(std::this_thread::get_id());
            if (jwk.e == "bad") return tl::unexpected(JwtError{JwtError::Kind::KeyUnusable, "unusable " + *jwk.kid});
            return VerificationKey(KeyFamily::Rsa, jwk.alg, nullptr);
        };
    }
};

Jwk rsa(std::string kid, std::string n, std::string e = "AQAB") {
    Jwk jwk;
    jwk.kty = "RSA";
    jwk.kid = std::move(kid);
    jwk.n = std::move(n);
    jwk.e = std::move(e);
    return jwk;
}

struct CheckedKeysTest : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    RecordingCheck recorded;
    std::thread::id worker;

    KeyCheckResult key_for(CheckedKeys& keys, Jwk jwk) {
        auto body = [](CheckedKeys& k, Jwk j, std::thread::id& on) -> asio::awaitable<KeyCheckResult> {
            on = std::this_thread::get_id();
            co_return co_await k.key_for(std::move(j));
        };
        return runtime::block_on(rt, body(keys, std::move(jwk), worker));
    }
};

TEST_F(CheckedKeysTest, ChecksEachKeyIdAndMaterialOnceOffTheWorkers) {
    CheckedKeys keys(recorded.function(), kCheckedKeysCapacity);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(key_for(keys, rsa("k1", "AAAA")));
        ASSERT_TRUE(key_for(keys, rsa("k2", "AAAA")));  // same material, other id
        ASSERT_TRUE(key_for(keys, rsa("k1", "BBBB")));  // same id, other material
        auto bad = key_for(keys, rsa("k3", "AAAA", "bad"));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, "unusable k3") << "an unusable key stays unusable";
    }
    Jwk with_alg = rsa("k1", "AAAA");
    with_alg.alg = "RS256";
    auto keyed = key_for(keys, with_alg);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->alg(), "RS256");

    EXPECT_EQ(keys.checks_run(), 5u);
    EXPECT_EQ(recorded.kids, (std::vector<std::string>{"k1", "k2", "k1", "k3", "k1"}));
    ASSERT_EQ(recorded.threads.size(), 1u);
    EXPECT_NE(*recorded.threads.begin(), worker) << "checked on a runtime worker";
}

TEST_F(CheckedKeysTest, KeepsTheNewestOutcomesOnly) {
    CheckedKeys keys(recorded.function(), 2);
    for (const char* kid : {"a", "b", "c", "b", "c", "a"}) ASSERT_TRUE(key_for(keys, rsa(kid, "AAAA")));
    EXPECT_EQ(recorded.kids, (std::vector<std::string>{"a", "b", "c", "a"}));
}

}  // namespace
}  // namespace velder::controlplane
