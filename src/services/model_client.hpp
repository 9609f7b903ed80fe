// Calls to the model services (chat completion, speech recognition, speech synthesis): one
// POST, bearer key, a reply cap and the single rule that only status 200 is success. The
// callers build the bodies and read the replies. No state of their own: coroutines on the
// client's loop, any number at once, each waiting at most the client's overall time limit.
// The arguments passed by reference must live until the call has ended.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "services/http_client.hpp"
#include "util/result.hpp"

namespace tamiro {

inline constexpr std::string_view kJsonContentType = "application/json";

// Largest reply body read; a longer one is cut to this size without error.
inline constexpr std::size_t kMaxModelReply = 32 * 1024 * 1024;

// Sends `payload` as compact JSON (members sorted by name) with content type
// "application/json"; returns the reply body or the error of `postBody`.
Task<Result<std::string>> postJSON(const HttpClient& client, const std::string& url,
                                  const std::string& key, const boost::json::value& payload);

// Sends `body` with the one Content-Type `contentType`, and "Authorization: Bearer <key>" when
// `key` is not empty. Status 200: the reply body, at most kMaxModelReply bytes. Any other
// status: "API <host[:port]>: HTTP <status>", with nothing of the reply body. Transport
// errors come back as the client gave them.
Task<Result<std::string>> postBody(const HttpClient& client, const std::string& url, const std::string& key,
                               const std::string& contentType, std::string body);

// The POST that `postBody` sends, for callers that read its reply themselves.
HttpRequest modelRequest(std::string url, const std::string& key, const std::string& contentType, std::string body);

// "API <host[:port]>: HTTP <status>": the error of a reply whose status is not 200.
Error statusError(const std::string& url, long status);

}  // namespace tamiro
