// The publisher's last look before uploading: the program's own checks of a manifest and,
// when given, of its archive, run without the network. Blocks the calling thread on reading
// and unpacking; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/release.hpp"
#include "util/result.hpp"

namespace tamiro::release {

// The checks of -stage-update in its order, with the program's texts: the manifest's size
// limit, the envelope and signature under `publicKey` (padded base64), a valid version, an
// entry for the program's platform whose URL is HTTP(S); and with `archive`: its size limit,
// its digest, and unpacking it under the archive rules into a temporary directory that is
// removed again. Returns the release record.
Result<Release> checkRelease(std::string_view manifest, std::string_view publicKey,
                             const std::optional<std::string>& archive);

}  // namespace tamiro::release
