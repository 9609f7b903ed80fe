// Fetching the update manifest and archive over HTTP(S) with a size limit. A coroutine on the
// HTTP client's loop that waits at most the client's overall time limit; nothing else ends it
// early. `url` must live until the call has ended.
#pragma once

#include <cstddef>
#include <string>

#include "services/http_client.hpp"
#include "util/result.hpp"

namespace tamiro {

inline constexpr const char* kUpdateNotHTTP = "update URL must be HTTP(S)";
inline constexpr const char* kUpdateTooBig = "update exceeds size limit";

// The address rule of both fetches, looked at before anything is sent: the URL parser's error,
// or "update URL must be HTTP(S)" for any scheme but http or https (in any letter case).
Status checkUpdateURL(const std::string& url);

// GET `url` and return the body when the status is 200 and the body has at most `limit`
// bytes. Errors: the URL parser's; "update URL must be HTTP(S)" for any scheme but http or
// https (in any letter case) or none, before anything is sent; the client's transport error;
// "update HTTP <status>", as soon as the headers are in (the body of such a reply is never
// read); "update exceeds size limit" (at most limit + 1 bytes are read).
Task<Result<std::string>> download(const HttpClient& client, const std::string& url, std::size_t limit);

}  // namespace tamiro
