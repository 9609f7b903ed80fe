// Throughput of the link's stream transform in each direction, beside OpenSSL's own
// AES-256-CFB8 on the same sizes. Encryption goes one block per byte; decryption encrypts whole
// batches of register windows at once, so it should run several times faster. Also the floor of
// CFB-8 encryption on this CPU: the 14 AES-NI rounds of each byte, one after the other.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <openssl/evp.h>

#include <array>
#include <string>

#include "link/crypt_state.hpp"

namespace {

constexpr std::array<unsigned char, 32> kKey = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr std::size_t kSmall = 1024;
constexpr std::size_t kLarge = 64 * 1024;
constexpr std::size_t kSpeedBlock = 16 * 1024;  // the largest block `openssl speed` times

void transform(benchmark::State& state, bool decrypt) {
  auto crypt = tamiro::CryptState::make(kKey);
  if (!crypt) {
    state.SkipWithError(crypt.error().text.c_str());
    return;
  }
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    (*crypt)->transform(data, decrypt);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encrypt(benchmark::State& state) { transform(state, false); }
void BM_Decrypt(benchmark::State& state) { transform(state, true); }

// The reference: OpenSSL's AES-256-CFB8, one context kept across calls.
void opensslCfb8(benchmark::State& state, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cfb8(), nullptr, kKey.data(), kKey.data(), encrypt);
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  for (auto _ : state) {
    int written = 0;
    EVP_CipherUpdate(ctx, p, &written, p, static_cast<int>(data.size()));
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  EVP_CIPHER_CTX_free(ctx);
}

void BM_OpensslCfb8Encrypt(benchmark::State& state) { opensslCfb8(state, 1); }
void BM_OpensslCfb8Decrypt(benchmark::State& state) { opensslCfb8(state, 0); }

// The least CFB-8 encryption can cost: every byte waits for the 14 rounds of its block, which
// waits for the byte before. Round keys stay in registers and nothing else is done, so no
// implementation can be faster per byte on this CPU; any key times the same, so the keys are
// arbitrary and the output is not checked against real AES-256.
__attribute__((target("aes,sse4.1"))) void cfb8Rounds(unsigned char* p, std::size_t n) {
  __m128i key[15];
  for (int i = 0; i < 15; ++i) key[i] = _mm_set1_epi32(0x9e3779b9 * (i + 1));
  __m128i shift = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; ++i) {
    __m128i block = _mm_xor_si128(shift, key[0]);
    for (int r = 1; r < 14; ++r) block = _mm_aesenc_si128(block, key[r]);
    block = _mm_aesenclast_si128(block, key[14]);
    p[i] ^= static_cast<unsigned char>(_mm_cvtsi128_si32(block));
    shift = _mm_insert_epi8(_mm_srli_si128(shift, 1), p[i], 15);
  }
}

void BM_Cfb8EncryptFloor(benchmark::State& state) {
  if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("sse4.1")) {
    state.SkipWithError("this CPU has no AES instructions");
    return;
  }
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    cfb8Rounds(reinterpret_cast<unsigned char*>(data.data()), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Cfb8EncryptFloor)->Arg(kSpeedBlock);
BENCHMARK(BM_Encrypt)->Arg(kSmall)->Arg(kSpeedBlock)->Arg(kLarge);
BENCHMARK(BM_Decrypt)->Arg(kSmall)->Arg(kSpeedBlock)->Arg(kLarge);
BENCHMARK(BM_OpensslCfb8Encrypt)->Arg(kSmall)->Arg(kSpeedBlock)->Arg(kLarge);
BENCHMARK(BM_OpensslCfb8Decrypt)->Arg(kSmall)->Arg(kSpeedBlock)->Arg(kLarge);
