// The update stager of the -stage-update mode: fetch and verify the signed manifest, and when
// it names a newer release, fetch its linux-amd64 archive, check its digest, unpack it into a
// fresh directory below <dir>/updates and name that directory in updates/pending.json for the
// launcher. A coroutine on the HTTP client's loop: it waits on the two downloads (each bounded
// only by the client's time limit) and blocks on the file writes, which the one-shot mode
// that runs it can afford.
#pragma once

#include <cstddef>
#include <string>

#include "services/http_client.hpp"
#include "update/release.hpp"
#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxArchiveBytes = 128 * 1024 * 1024;

inline constexpr const char* kUpdateNoPlatform = "update has no build for this platform";
inline constexpr const char* kUpdateChecksumMismatch = "update checksum mismatch";

// The release's archive entry for this program's platform, or "update has no build for this
// platform".
Result<ReleaseFile> platformFile(const Release& release);

// "update checksum mismatch" unless the SHA-256 of `archive` equals `file.sha256` byte for byte
// (so an upper-case digest in the manifest never matches).
Status checkArchiveDigest(std::string_view archive, const ReleaseFile& file);

// `dir` is the directory of the configuration file; `updateURL` and `publicKey` are the
// configured update_url and update_public_key. Success with nothing done when `updateURL` is
// empty or the release is not newer than this program. On any failure before the staged
// directory is published nothing new is left but the updates folder itself; the temporary
// ".stage-" directory is removed on every way out.
Task<Status> stageUpdate(const std::string& dir, const std::string& updateURL,
                         const std::string& publicKey, const HttpClient& client);

}  // namespace tamiro
