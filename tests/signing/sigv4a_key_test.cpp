#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "signing/sigv4a_key.hpp"

namespace velder::signing {
namespace {

TEST(SigningSigV4aKey, CacheSharesOneKeyPerCredentialPair) {
  auto a1 = cached_sigv4a_key("AKID-CACHE", "secret-1");
  auto a2 = cached_sigv4a_key("AKID-CACHE", "secret-1");
  auto b = cached_sigv4a_key("AKID-CACHE", "secret-2");
  // Same bytes split differently between id and secret must not collide.
  auto c = cached_sigv4a_key("AKID-CACHEs", "ecret-1");
  ASSERT_TRUE(a1 && a2 && b && c);
  EXPECT_EQ(a1->get(), a2->get());
  EXPECT_NE(a1->get(), b->get());
  EXPECT_NE(a1->get(), c->get());
  EXPECT_NE((*a1)->public_key_uncompressed(), (*b)->public_key_uncompressed());
  EXPECT_EQ((*a1)->public_key_uncompressed(), (*derive_sigv4a_key("AKID-CACHE", "secret-1"))->public_key_uncompressed());
}

TEST(SigningSigV4aKey, CacheStaysBoundedAndUsableFromManyThreads) {
  // More distinct credentials than the cache holds, from several threads at once.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        auto key = cached_sigv4a_key("AKID" + std::to_string(t), "secret" + std::to_string(i));
        if (!key || !(*key)->sign("message")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velder::signing
