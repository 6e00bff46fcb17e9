#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

typedef struct evp_pkey_st EVP_PKEY;

namespace velder::signing {

// The ECDSA P-256 key that SigV4a derives from a secret access key. Immutable
// once built; safe to sign with from several threads at once.
class SigV4aKey {
 public:
  explicit SigV4aKey(EVP_PKEY* pkey) noexcept;  // takes ownership
  SigV4aKey(const SigV4aKey&) = delete;
  SigV4aKey& operator=(const SigV4aKey&) = delete;
  ~SigV4aKey();

  // ECDSA over SHA-256 of message; DER-encoded signature bytes.
  tl::expected<std::string, std::string> sign(std::string_view message) const;

  // 0x04 || X || Y.
  std::array<std::uint8_t, 65> public_key_uncompressed() const;

 private:
  EVP_PKEY* pkey_;
};

// The published derivation: HMAC-SHA256 keyed with "AWS4A" + secret over
// 00000001 || "AWS4-ECDSA-P256-SHA256" || 00 || access key id || counter || 00000100,
// counter from 1 until the candidate c satisfies c <= n - 2; the key is c + 1.
tl::expected<std::shared_ptr<const SigV4aKey>, std::string> derive_sigv4a_key(std::string_view access_key_id,
                                                                              std::string_view secret_access_key);

// derive_sigv4a_key through a small process-wide cache. Entries are found by a
// digest of (access key id, secret), so the cache holds no secret in clear;
// the least recently used entry makes room once the cache is full.
tl::expected<std::shared_ptr<const SigV4aKey>, std::string> cached_sigv4a_key(std::string_view access_key_id,
                                                                              std::string_view secret_access_key);

}  // namespace velder::signing
