// Making a release: the update archive from the built program, the world add-on and the
// documents the archive may carry, and the signed manifest that names it. Everything the
// program would refuse is refused here first, with the program's own texts. Blocks the calling
// thread on file reads and writes; call from any thread.
#pragma once

#include <string>

#include "util/result.hpp"

namespace tamiro::release {

inline constexpr const char* kManifestFile = "manifest.json";

struct PackOptions {
  std::string version;     // three numbers, X.Y.Z
  std::string keyPath;     // the Ed25519 private key (PEM)
  std::string urlBase;     // where the archive will be served from; its file name is appended
  std::string outDir;      // created when missing
  std::string binary;      // the built tamiro-native
  std::string addonDir;    // holds behavior_pack/, resource_pack/ and dist/Tamiro-Bedrock.mcaddon
  std::string docsDir;     // where the allowed top-level documents are looked for
};

struct PackedRelease {
  std::string archivePath;
  std::string manifestPath;
  std::string url;
  std::string sha256;
  std::size_t files = 0;
};

// The archive's file name for a version: tamiro-native-X.Y.Z-linux-amd64.zip.
std::string archiveName(const std::string& version);

// Writes the archive and manifest.json into `outDir`, then runs the program's checks on both
// (as `checkRelease` does) before reporting success. A refusal names the input it is about.
Result<PackedRelease> packRelease(const PackOptions& options);

}  // namespace tamiro::release
