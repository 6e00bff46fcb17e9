// Process-wide cache of derived SigV4a keys: the derivation costs an HMAC loop
// and a scalar multiplication, and one credential set signs many requests.
#include <list>
#include <mutex>
#include <utility>

#include "signing/digest.hpp"
#include "signing/sigv4a_key.hpp"

namespace velder::signing {

namespace {

// Temporary credentials rotate, so the cache must stay bounded.
constexpr std::size_t kCapacity = 32;

class KeyCache {
 public:
  std::shared_ptr<const SigV4aKey> find(const detail::Sha256& id) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == id) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return nullptr;
  }

  void insert(const detail::Sha256& id, std::shared_ptr<const SigV4aKey> key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == id) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(id, std::move(key));
    if (entries_.size() > kCapacity) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<detail::Sha256, std::shared_ptr<const SigV4aKey>>> entries_;  // most recent first
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

// Length-prefixed so that ("ab", "c") and ("a", "bc") never share an id.
detail::Sha256 cache_id(std::string_view access_key_id, std::string_view secret_access_key) {
  std::string input = std::to_string(access_key_id.size());
  input.push_back(':');
  input.append(access_key_id);
  input.append(secret_access_key);
  auto id = detail::sha256(input);
  detail::wipe(input.data(), input.size());
  return id;
}

}  // namespace

tl::expected<std::shared_ptr<const SigV4aKey>, std::string> cached_sigv4a_key(std::string_view access_key_id,
                                                                              std::string_view secret_access_key) {
  const auto id = cache_id(access_key_id, secret_access_key);
  if (auto key = key_cache().find(id)) return key;
  // Derived outside the lock: two first uses may both derive, the later insert wins.
  auto key = derive_sigv4a_key(access_key_id, secret_access_key);
  if (key) key_cache().insert(id, *key);
  return key;
}

}  // namespace velder::signing
