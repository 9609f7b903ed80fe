// The one outgoing HTTP(S) client of the process, shared by the model services and the update
// downloads. It owns the libcurl set-up; every call gets its own easy handle, so any number of
// threads may call `send` at once. A call blocks its thread until the reply body is read, the
// transfer fails, or the overall time limit (connection, sending, headers and body together)
// runs out; nothing else ends it early. Redirects are followed (to http and https only); the
// proxy comes from the usual environment variables, but loopback hosts are always reached
// directly. Nothing here logs, so credentials in headers never reach the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tamiro {

// Overall limit of one request, reading the whole reply body included.
inline constexpr std::chrono::milliseconds kRequestTimeout{90'000};
// Redirects followed before a call fails.
inline constexpr long kMaxRedirects = 10;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Sent as given, after the client's own headers: a name here replaces curl's header of that
  // name, and an empty value sends the header with no value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // POST only
  std::size_t maxBody = 0;  // reading stops, without error, after this many body bytes
  // When not zero, a reply with any other final status ends the transfer as soon as its
  // headers are in: it comes back with its status and no body, without error.
  long onlyStatus = 0;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // at most maxBody bytes
  bool cut = false;  // the reply had more than maxBody bytes; the rest was never read
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout = kRequestTimeout);

  // One request. A transport failure (URL, name resolution, connection, TLS, time limit, a
  // broken body) returns libcurl's text for it unchanged; any HTTP status is a response.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tamiro
