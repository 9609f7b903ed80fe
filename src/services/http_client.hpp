// The one outgoing HTTP(S) client of the process, shared by the model services and the update
// downloads. It owns libcurl's multi handle, driven by the event loop it is given: every socket
// curl opens is watched by the loop and curl's timer is a loop timer, so a call waits without
// a thread of its own. The multi handle's connection cache keeps connections open between
// calls, so that the calls to one service share one connection (HTTP/2 multiplexes them over
// TLS where the server offers it); a cached connection the server has closed is replaced
// without an error.
//
// Loop thread only; nothing is locked. A call ends when the reply body is read, the transfer
// fails, or the overall time limit (connection, sending, headers and body together) runs out;
// nothing else ends it early. A call whose coroutine is destroyed before it ends is taken off
// the multi handle; calls still under way when the client goes end with kClientClosed.
// Redirects are followed (to http and https only); the proxy comes from the usual environment
// variables, but loopback hosts are always reached directly. Nothing here logs, so credentials
// in headers never reach the log.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

// Overall limit of one request, reading the whole reply body included.
inline constexpr std::chrono::milliseconds kRequestTimeout{90'000};
// Redirects followed before a call fails.
inline constexpr long kMaxRedirects = 10;
// The one final status a call counts as a success.
inline constexpr long kStatusOK = 200;
// What a call still under way gets when its client is destroyed.
inline constexpr const char* kClientClosed = "HTTP client closed";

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
  // When set, the body is not kept: each piece goes here as it arrives, on the loop inside
  // libcurl's write callback, with the reply's status and Content-Type. It must not wait nor
  // touch the client. Returning false stops the transfer, which then ends without error.
  std::function<bool(long status, std::string_view contentType, std::string_view bytes)> onBody;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // at most maxBody bytes
  bool cut = false;  // the reply had more than maxBody bytes; the rest was never read
};

class HttpClient {
 public:
  // `loop` runs every call; the client must be destroyed before the loop's io_context.
  explicit HttpClient(boost::asio::any_io_executor loop,
                      std::chrono::milliseconds timeout = kRequestTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request. A transport failure (URL, name resolution, connection, TLS, time limit, a
  // broken body) returns libcurl's text for it unchanged; any HTTP status is a response.
  // Const: a call changes no setting of the client, only what its connection cache holds.
  Task<Result<HttpResponse>> send(HttpRequest request) const;

 private:
  class Multi;
  std::unique_ptr<Multi> multi_;
};

}  // namespace tamiro
