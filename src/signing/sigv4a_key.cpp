#include "signing/sigv4a_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <vector>

#include "signing/digest.hpp"

namespace velder::signing {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-ECDSA-P256-SHA256";

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

tl::unexpected<std::string> fail(std::string_view what) {
  return tl::unexpected("SigV4a key derivation failed: " + std::string(what));
}

// Builds the EVP key from the private scalar d, with its public point d*G.
tl::expected<EVP_PKEY*, std::string> key_from_scalar(const EC_GROUP* group, const BIGNUM* d, BN_CTX* bn_ctx) {
  PointPtr pub(EC_POINT_new(group));
  std::array<unsigned char, 65> pub_bytes{};
  if (!pub || EC_POINT_mul(group, pub.get(), d, nullptr, nullptr, bn_ctx) != 1 ||
      EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_bytes.data(), pub_bytes.size(),
                         bn_ctx) != pub_bytes.size())
    return fail("public point");

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_bytes.data(), pub_bytes.size()) != 1)
    return fail("key parameters");
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return fail("key import");
  return pkey;
}

}  // namespace

SigV4aKey::SigV4aKey(EVP_PKEY* pkey) noexcept : pkey_(pkey) {}

SigV4aKey::~SigV4aKey() { EVP_PKEY_free(pkey_); }

tl::expected<std::string, std::string> SigV4aKey::sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, pkey_, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return tl::unexpected(std::string("ECDSA signing failed"));
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return tl::unexpected(std::string("ECDSA signing failed"));
  der.resize(len);
  return der;
}

std::array<std::uint8_t, 65> SigV4aKey::public_key_uncompressed() const {
  std::array<std::uint8_t, 65> out{};
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(pkey_, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len);
  return out;
}

tl::expected<std::shared_ptr<const SigV4aKey>, std::string> derive_sigv4a_key(std::string_view access_key_id,
                                                                              std::string_view secret_access_key) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr bn_ctx(BN_CTX_new());
  BnPtr n_minus_two(BN_new());
  BnPtr candidate(BN_new());
  if (!group || !bn_ctx || !n_minus_two || !candidate || !BN_copy(n_minus_two.get(), EC_GROUP_get0_order(group.get())) ||
      BN_sub_word(n_minus_two.get(), 2) != 1)
    return fail("curve set-up");

  std::string input_key = "AWS4A";
  input_key.append(secret_access_key);
  std::string fixed_input;
  fixed_input.reserve(4 + kAlgorithm.size() + 1 + access_key_id.size() + 1 + 4);

  tl::expected<std::shared_ptr<const SigV4aKey>, std::string> result = fail("no candidate below the curve order");
  for (unsigned counter = 1; counter <= 254; ++counter) {
    fixed_input.assign("\x00\x00\x00\x01", 4);  // KDF counter-mode block index i = 1
    fixed_input.append(kAlgorithm);             // label
    fixed_input.push_back('\0');
    fixed_input.append(access_key_id);  // context: access key id || counter
    fixed_input.push_back(static_cast<char>(counter));
    fixed_input.append("\x00\x00\x01\x00", 4);  // output length in bits: 256
    auto k0 = detail::hmac_sha256(detail::as_bytes(input_key), fixed_input);
    const bool converted = BN_bin2bn(k0.data(), static_cast<int>(k0.size()), candidate.get()) != nullptr;
    detail::wipe(k0.data(), k0.size());
    if (!converted) {
      result = fail("candidate");
      break;
    }
    if (BN_cmp(candidate.get(), n_minus_two.get()) > 0) continue;
    if (BN_add_word(candidate.get(), 1) != 1) {
      result = fail("candidate");
      break;
    }
    auto pkey = key_from_scalar(group.get(), candidate.get(), bn_ctx.get());
    if (pkey) {
      result = std::make_shared<const SigV4aKey>(*pkey);
    } else {
      result = tl::unexpected(std::move(pkey.error()));
    }
    break;
  }
  detail::wipe(input_key.data(), input_key.size());
  return result;
}

}  // namespace velder::signing
