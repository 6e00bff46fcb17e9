// Cost of signing one request: SigV4 (HMAC chain) and SigV4a with the derived
// key already cached (ECDSA), plus the uncached key derivation for comparison.
#include <benchmark/benchmark.h>

#include "signing/signer.hpp"
#include "signing/sigv4a_key.hpp"

namespace {

using namespace velder::signing;

SigningParams bench_params(SignatureVersion version) {
  return SigningParams{
      .version = version,
      .credentials = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::string("TOKEN")),
      .region = "us-east-1",
      .service_name = "execute-api",
      .time = std::chrono::system_clock::from_time_t(1440938160),
      .settings = {},
  };
}

void sign_loop(benchmark::State& state, SignatureVersion version) {
  const auto params = bench_params(version);
  const std::vector<HeaderField> headers = {{"Host", "api.example.com"},
                                            {"Content-Type", "application/json"},
                                            {"Accept", "*/*"}};
  const std::string body = R"({"query":"items","limit":25})";
  const SignableRequest request{.method = "POST",
                                .uri = "https://api.example.com/prod/items?page=2&sort=name",
                                .headers = headers,
                                .body = SignableBody::bytes(body)};
  for (auto _ : state) {
    auto out = sign(request, params);
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_SignV4(benchmark::State& state) { sign_loop(state, SignatureVersion::V4); }
void BM_SignV4aWarmKeyCache(benchmark::State& state) {
  (void)cached_sigv4a_key("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  sign_loop(state, SignatureVersion::V4a);
}
void BM_DeriveSigV4aKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = derive_sigv4a_key("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_SignV4);
BENCHMARK(BM_SignV4aWarmKeyCache);
BENCHMARK(BM_DeriveSigV4aKey);

}  // namespace
