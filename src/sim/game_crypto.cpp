/*
 * Works out the game's answer to an "enableencryption" line. The line is parsed, the program's key
 * and salt are decoded, a key pair is generated, and SHA-256 over the salt and the shared x
 * coordinate gives the session key for two cipher streams. Key options other than P-384 stop
 * earlier, with a body and no streams. Failures come back as values, with OpenSSL's own error text
 * where it has one. The streams carry state, so both ends must process the same bytes in the same
 * order.
 */
#include "sim/game_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

namespace tamiro::sim {
namespace {

constexpr std::string_view kCommandWord = "enableencryption ";
constexpr std::string_view kModeSuffix = " cfb8";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kXBytes = 48;
constexpr int kRsaBits = 1024;  // any RSA key will do; small keeps the tests quick
// Keys drawn at most until a URL-safe answer differs from the standard alphabet.
constexpr int kUrlSafeTries = 64;

// The free function is a template argument, so the deleter holds no data and these handles stay as
// small as a raw pointer.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX, BN_CTX_free>>;

// Reports the oldest queued error and drops the rest, so that a later failure does not show a
// stale cause.
Error sslError(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return Error(std::string("game: ") + what + ": " + text);
}

// OpenSSL's block decoder wants a multiple of four characters and counts padding as output bytes.
// So 22 characters get two "=", decode to 18 bytes and are cut back to 16. `pad` counts just the
// "=" added here. Characters outside the standard alphabet, such as "-", give none.
std::optional<std::string> gameUnbase64(std::string_view text) {
  std::string padded(text);
  std::size_t pad = 0;
  while (padded.size() % 4 != 0) {
    padded += '=';
    ++pad;
  }
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Reads one double-quoted argument at `pos`, undoing backslash escapes.
std::optional<std::string> readQuoted(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      // Leaves `pos` just behind the closing quote, where the caller checks what follows.
      ++pos;
      return out;
    }
    if (c == '\\') {
      if (++pos == line.size()) return std::nullopt;
      // The escaped character is taken literally: \" gives a quote and \n gives the letter n.
      c = line[pos];
    }
    out += c;
  }
  return std::nullopt;
}

// A null `group` or zero `rsaBits` skips that setting, since EC keys need the first and RSA keys
// the second. Both settings belong between keygen_init and generate.
Result<Pkey> generate(const char* type, const char* group, int rsaBits) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return sslError("keygen");
  if (group != nullptr && EVP_PKEY_CTX_set_group_name(ctx.get(), group) != 1)
    return sslError("group");
  if (rsaBits > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsaBits) != 1)
    return sslError("rsa bits");
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return sslError("generate");
  return Pkey(key);
}

Result<std::string> spki(EVP_PKEY* key) {
  // Starting from null makes i2d_PUBKEY allocate the buffer, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return sslError("i2d_PUBKEY");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// x of (own private scalar) * (program's public point), by plain point arithmetic.
Result<std::array<unsigned char, kXBytes>> sharedX(EVP_PKEY* own, EVP_PKEY* program) {
  // Null asks OpenSSL to allocate the number; the Bn below takes ownership and wipes it when
  // freed.
  BIGNUM* rawScalar = nullptr;
  if (EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_PRIV_KEY, &rawScalar) != 1)
    return sslError("private scalar");
  Bn scalar(rawScalar);
  // An uncompressed P-384 point takes 1 + 48 + 48 = 97 bytes. A P-521 point does not fit and fails
  // the call below.
  std::array<unsigned char, 1 + 2 * kXBytes> encoded{};
  std::size_t encodedLen = 0;
  if (EVP_PKEY_get_octet_string_param(program, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                      encoded.size(), &encodedLen) != 1)
    return sslError("program point");
  Group group(EC_GROUP_new_by_curve_name(NID_secp384r1));
  BnCtx bn(BN_CTX_new());
  Point point(EC_POINT_new(group.get()));
  Point product(EC_POINT_new(group.get()));
  Bn x(BN_new());
  // oct2point fails for a point that is not on P-384, which is where a P-256 key from the program
  // is turned away. The null argument to EC_POINT_mul leaves out the generator term, so the result
  // is just point times scalar.
  if (!group || !bn || !point || !product || !x ||
      EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encodedLen, bn.get()) != 1 ||
      EC_POINT_mul(group.get(), product.get(), nullptr, point.get(), scalar.get(), bn.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, bn.get()) != 1)
    return sslError("point arithmetic");
  std::array<unsigned char, kXBytes> out{};
  // Pads on the left to 48 bytes. An x with leading zero bytes would otherwise come out shorter,
  // and the hash would give a different session key.
  if (BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != kXBytes)
    return sslError("x bytes");
  return out;
}

// None leaves the member out, while "" sends it empty. The key goes in unescaped, as base64 has no
// character that JSON must escape.
std::string replyBody(const std::optional<std::string>& publicKey) {
  if (!publicKey) return R"({"statusCode":0,"statusMessage":"encryption"})";
  return R"({"publicKey":")" + *publicKey + R"(","statusCode":0})";
}

std::string encodeKey(std::string_view der, const GameKeyOptions& o) {
  std::string text = gameBase64(der, o.padded);
  if (o.urlSafe) {
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
  }
  return text;
}

}  // namespace

std::string gameBase64(std::string_view bytes, bool padded) {
  // Four characters for each three bytes or part of three, plus the terminating zero that OpenSSL
  // writes. For 16 bytes that is 25, cut to the 24 reported, or to 22 without padding.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  if (!padded)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<EnableEncryptionArgs> parseEnableEncryption(std::string_view line) {
  if (!line.starts_with(kCommandWord)) return std::nullopt;
  std::size_t pos = kCommandWord.size();
  auto key = readQuoted(line, pos);
  if (!key || pos >= line.size() || line[pos] != ' ') return std::nullopt;
  ++pos;
  auto salt = readQuoted(line, pos);
  // The rest must equal the suffix exactly, so even a trailing space makes the line invalid.
  if (!salt || line.substr(pos) != kModeSuffix) return std::nullopt;
  return EnableEncryptionArgs{std::move(*key), std::move(*salt)};
}

GameStream::GameStream(const std::array<unsigned char, 32>& key, bool decrypt)
    : ctx_(EVP_CIPHER_CTX_new()) {
  // The first half of the key is the initial register of both directions.
  EVP_CipherInit_ex(ctx_, EVP_aes_256_cfb8(), nullptr, key.data(), key.data(), decrypt ? 0 : 1);
}

GameStream::~GameStream() { EVP_CIPHER_CTX_free(ctx_); }

// CFB8 works byte by byte: the output is as long as the input, no final block is needed and it can
// overwrite its source. Each call advances the register, so pass every byte once, in stream order.
void GameStream::apply(std::string& data) {
  int written = 0;
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  EVP_CipherUpdate(ctx_, p, &written, p, static_cast<int>(data.size()));
}

// Leaves the input alone but advances the stream just as apply does.
std::string GameStream::applied(std::string_view data) {
  std::string out(data);
  apply(out);
  return out;
}

Result<GameKeyAnswer> answerEnableEncryption(std::string_view commandLine,
                                             const GameKeyOptions& options) {
  using Key = GameKeyOptions::Key;
  // Clears errors left on this thread by earlier OpenSSL use, which sslError would otherwise
  // report first.
  ERR_clear_error();
  const auto args = parseEnableEncryption(commandLine);
  if (!args) return Error("game: not an enableencryption command");
  const auto programDer = gameUnbase64(args->publicKey);
  const auto salt = gameUnbase64(args->salt);
  if (!programDer || !salt || salt->size() != kSaltBytes) return Error("game: bad base64");
  // d2i_PUBKEY moves the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(programDer->data());
  Pkey program(d2i_PUBKEY(nullptr, &p, static_cast<long>(programDer->size())));
  if (!program) return sslError("program key");

  GameKeyAnswer answer;
  // The program's key has been decoded by now, so the odd answers too are given only to a readable
  // key.
  switch (options.key) {
    case Key::kMissing: answer.body = replyBody(std::nullopt); return answer;
    case Key::kEmpty: answer.body = replyBody(""); return answer;
    case Key::kP256:
    case Key::kRsa: {
      auto other = options.key == Key::kRsa ? generate("RSA", nullptr, kRsaBits)
                                            : generate("EC", "P-256", 0);
      if (!other) return other.error();
      auto der = spki(other->get());
      if (!der) return der.error();
      answer.body = replyBody(encodeKey(*der, options));
      return answer;
    }
    case Key::kP384: break;
  }

  // A URL-safe answer only tests anything when the standard alphabet would differ.
  Pkey own;
  std::string text;
  // Without urlSafe the first key is taken. `own` and `text` are replaced together, so the key
  // sent matches the private scalar used below; if the tries run out, the last pair stands.
  for (int i = 0; i < kUrlSafeTries; ++i) {
    auto key = generate("EC", "P-384", 0);
    if (!key) return key.error();
    auto der = spki(key->get());
    if (!der) return der.error();
    own = std::move(*key);
    text = encodeKey(*der, options);
    if (!options.urlSafe || text.find_first_of("-_") != std::string::npos) break;
  }
  answer.body = replyBody(text);

  auto x = sharedX(own.get(), program.get());
  if (!x) return x.error();
  // Salt first, then x: 16 + 48 = 64 bytes. The program has to hash the same order to reach the
  // same key.
  std::vector<unsigned char> input(salt->begin(), salt->end());
  input.insert(input.end(), x->begin(), x->end());
  std::array<unsigned char, 32> key{};
  unsigned int keyLen = 0;
  if (EVP_Digest(input.data(), input.size(), key.data(), &keyLen, EVP_sha256(), nullptr) != 1)
    return sslError("sha256");
  answer.sharedSecret = *x;
  answer.sessionKey = key;
  // Both directions start from the same key and register but need a context each, because they
  // advance independently.
  answer.toProgram = std::make_unique<GameStream>(key, false);
  answer.fromProgram = std::make_unique<GameStream>(key, true);
  return answer;
}

}  // namespace tamiro::sim
