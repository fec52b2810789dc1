// What a request that carries a Scry token pays to have it checked: the first time a process
// sees the token (the Ed25519 signature, or the older HMAC) and every time after (the
// remembered outcome).
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/kaccess_token.h"
#include "support/kaccess_verifier.h"

namespace {

const KSigningKeys kSigner(KEd25519Key{0x42, 0x17}, std::nullopt);
const std::string kHmacKeysJson = R"({"current": "bench-hmac-key-0123456789"})";

std::string public_keys_json() {
    return R"({"current": ")" + ked25519_key_hex(*kSigner.publicKeys().publicCurrent()) + R"("})";
}

int64_t now() {
    return std::time(nullptr);
}

// More tokens than the verifier remembers, taken in turn: each one is new to it.
template <typename Issue>
std::vector<std::string> unseen_tokens(Issue issue) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < KAccessVerifier::kRemembered * 4; ++i)
        tokens.push_back(*issue(now() + 3600 + static_cast<int64_t>(i)));
    return tokens;
}

void first_sight(benchmark::State& state, const std::vector<std::string>& tokens, std::string_view hmacJson,
                 std::string_view publicJson) {
    KAccessVerifier verifier;
    verifier.useKeys(hmacJson, publicJson);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(verifier.verify(tokens[next], now()).valid());
        next = (next + 1) % tokens.size();
    }
}

void BM_Ed25519FirstSight(benchmark::State& state) {
    const auto tokens =
        unseen_tokens([](int64_t expiry) { return KAccessToken::issue(kSigner, expiry, 0, "bench"); });
    first_sight(state, tokens, "", public_keys_json());
}
BENCHMARK(BM_Ed25519FirstSight)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Remembered(benchmark::State& state) {
    const std::string text = *KAccessToken::issue(kSigner, now() + 3600, 0, "bench");
    const std::string keys = public_keys_json();
    KAccessVerifier verifier;
    verifier.useKeys("", keys);
    verifier.verify(text, now());
    for (auto _ : state) {
        verifier.useKeys("", keys);  // as each request does with the configuration's texts
        benchmark::DoNotOptimize(verifier.verify(text, now()).valid());
    }
}
BENCHMARK(BM_Ed25519Remembered)->Unit(benchmark::kMicrosecond);

void BM_HmacFirstSight(benchmark::State& state) {
    const auto tokens = unseen_tokens([](int64_t expiry) {
        return KAccessToken::issue(KAccessKeys("bench-hmac-key-0123456789"), expiry, 0, "bench");
    });
    first_sight(state, tokens, kHmacKeysJson, "");
}
BENCHMARK(BM_HmacFirstSight)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
