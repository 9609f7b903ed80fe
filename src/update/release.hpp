// The signed release manifest: an envelope {"payload", "signature"} whose payload, once
// base64-decoded, is the release record, signed with Ed25519 by the publisher's key. Pure;
// call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamiro {

// The platform whose archive this program stages.
inline constexpr const char* kUpdatePlatform = "linux-amd64";

inline constexpr const char* kInvalidUpdateKey = "invalid update public key";
inline constexpr const char* kInvalidUpdateSignature = "invalid update signature";

struct ReleaseFile {
  std::string url;
  std::string sha256;  // hexadecimal digest of the archive
  template <class V>
  void fields(V& v) {
    v("url", url);
    v("sha256", sha256);
  }
};

// The signed payload. Members the record does not name are ignored; missing ones stay empty.
struct Release {
  std::string version;
  std::map<std::string, ReleaseFile> files;  // by platform name
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("files", files);
  }
};

// The archive digest as a release record carries it: SHA-256, 64 lower-case hexadecimal digits
// (empty only if the hash itself fails).
std::string sha256Hex(std::string_view data);

// The manifest as served: {"payload","signature"} with the release record's bytes and their
// Ed25519 signature, both in padded base64.
std::string sealRelease(std::string_view payload, std::string_view signature);

// Checks the envelope `raw` against `publicKey` (32 bytes in padded base64) and returns the
// release it carries. Errors, in the order they are looked for: the envelope's JSON error;
// "invalid update public key"; the payload's base64 error; "invalid update signature" (not
// base64, or not a valid signature of the decoded payload bytes); the release's JSON error.
Result<Release> verifyRelease(std::string_view raw, std::string_view publicKey);

// Plain Ed25519 (no pre-hash, no context) of `message` under a 32-byte public key. A signature
// of any length but 64 bytes, or a key that is not a curve point, does not verify.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace tamiro
