// Throughput of the link's stream transform in each direction, beside OpenSSL's own
// AES-256-CFB8 on the same sizes. Encryption goes one block per byte; decryption encrypts whole
// batches of register windows at once, so it should run several times faster.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK(BM_Encrypt)->Arg(kSmall)->Arg(kSpeedBlock)->Arg(kLarge);
BENCHMARK(BM_Decrypt)->Arg(kSmall)->Arg(kSpeedBlock)->Arg(kLarge);
BENCHMARK(BM_OpensslCfb8Encrypt)->Arg(kSmall)->Arg(kSpeedBlock)->Arg(kLarge);
BENCHMARK(BM_OpensslCfb8Decrypt)->Arg(kSmall)->Arg(kSpeedBlock)->Arg(kLarge);
