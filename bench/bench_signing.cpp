// Cost of signing one request, and the floors under it (secp256k1 alone, Keccak alone).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "exchange/aster_signing.hpp"

using namespace aster;

namespace {

const EIP712Domain kDomain{"AsterSignTransaction", "1", 714,
                           "0x0000000000000000000000000000000000000000"};
const AccountConfig kAcct{"a1", "0x63DD5aCC6b1aa0f563956C0e534DD30B6dcF7C4e",
                          "0x21cF8Ae13Bb72632562c6Fff438652Ba1a151bb0", ""};

PrivateKey benchKey() {
  auto k = keyFromHex("0x4fd0a42218f3eae43a6ce26d22544e986139a01e5b34a62db53757ffca81bae1");
  if (!k) std::abort();
  return *k;
}

// A typical limit order.
const std::vector<KV> kOrder = {
    {"symbol", "BTCUSDT"},  {"side", "BUY"},          {"type", "LIMIT"},
    {"quantity", "0.001"},  {"price", "65000.1"},     {"timeInForce", "GTC"},
    {"reduceOnly", "true"}, {"newClientOrderId", "cuhd0qg2n7s1a3k5p9t0"},
};

const std::string kRaw =
    "symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=0.001&price=65000.1&timeInForce=GTC&reduceOnly="
    "true&newClientOrderId=cuhd0qg2n7s1a3k5p9t0&nonce=1748310859000000&user="
    "0x63DD5aCC6b1aa0f563956C0e534DD30B6dcF7C4e&signer=0x21cF8Ae13Bb72632562c6Fff438652Ba1a151bb0";

}  // namespace

// The whole path of a signed order: copy, append, render, hash, sign, hex.
static void BM_SignOrder(benchmark::State& state) {
  const PrivateKey key = benchKey();
  int64_t nonce = 1748310859000000;
  for (auto _ : state) {
    auto r = signParamsWithNonce(kOrder, kAcct, key, kDomain, nonce++);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SignOrder);

// Sign plus the escaped rendering sent on the wire.
static void BM_SignOrderAndRender(benchmark::State& state) {
  const PrivateKey key = benchKey();
  int64_t nonce = 1748310859000000;
  for (auto _ : state) {
    auto r = signParamsWithNonce(kOrder, kAcct, key, kDomain, nonce++);
    auto q = buildQueryString(*r);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_SignOrderAndRender);

// The floor: libsecp256k1 recoverable signature of a ready digest.
static void BM_Secp256k1SignDigest(benchmark::State& state) {
  const PrivateKey key = benchKey();
  Hash32 digest = keccak256(std::string_view(kRaw));
  for (auto _ : state) {
    auto r = signDigest(key, digest);
    benchmark::DoNotOptimize(r);
    digest[0]++;
  }
}
BENCHMARK(BM_Secp256k1SignDigest);

// The EIP-712 digest of the order text (domain separator cached).
static void BM_DigestCached(benchmark::State& state) {
  for (auto _ : state) {
    auto d = typedDataHash(eip712TypedData(kDomain, kRaw));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DigestCached);

// What the cache saves: the domain separator computed afresh.
static void BM_DomainSeparatorUncached(benchmark::State& state) {
  for (auto _ : state) {
    auto d = domainSeparator(kDomain);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DomainSeparatorUncached);

// One Keccak-256 of the order text.
static void BM_Keccak256Order(benchmark::State& state) {
  for (auto _ : state) {
    auto h = keccak256(std::string_view(kRaw));
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Keccak256Order);

static void BM_BuildQueryString(benchmark::State& state) {
  for (auto _ : state) {
    auto q = buildQueryString(kOrder);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_BuildQueryString);
