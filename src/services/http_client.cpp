#include "services/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace tamiro {
namespace {

// Only the web: a URL naming file://, ftp:// or anything else fails before any transfer, and
// a redirect cannot lead there either.
constexpr const char* kProtocols = "http,https";

// curl_global_init is not safe to race with itself, so it runs once for the process. Its
// result is kept: without it no call can work.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Hosts never reached through a proxy: the user's own no_proxy list plus the loopback
// addresses, so that a model service on this machine is not sent to a proxy configured for
// the internet. Read once; libcurl reads the proxy variables themselves on every call.
const std::string& noProxyList() {
  static const std::string list = [] {
    constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";
    const char* user = std::getenv("no_proxy");
    if (user == nullptr || *user == '\0') user = std::getenv("NO_PROXY");
    if (user == nullptr || *user == '\0') return std::string(kLoopback);
    if (std::string_view(user) == "*") return std::string(user);
    return std::string(user) + "," + kLoopback;
  }();
  return list;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Where the reply body goes, with the cap and the one status whose body is wanted.
struct Sink {
  CURL* handle;
  std::string* body;
  std::size_t max;
  long onlyStatus = 0;
  bool cut = false;
  bool refused = false;  // the reply had another status; its body was never read
};

long statusOf(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Whether the reply must not be read, because its status is not the one wanted. Stopping it
// makes curl end the transfer with CURLE_WRITE_ERROR, which `send` then reads as the end of
// that reply, not as a failure.
bool refuse(Sink& sink) {
  if (sink.onlyStatus == 0 || statusOf(sink.handle) == sink.onlyStatus) return false;
  sink.refused = true;
  return true;
}

// Looks at the status at the blank line that ends a reply's headers, before any of its body
// arrives. Passed over: interim replies (1xx), a proxy's answer to CONNECT (no status yet) and
// redirects (3xx), whose bodies curl skips when it follows them; one it does not follow is
// refused when its body arrives.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  const long status = statusOf(sink->handle);
  if (status < 200 || (status >= 300 && status < 400)) return len;
  return refuse(*sink) ? 0 : len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  if (refuse(*sink)) return 0;
  const std::size_t room = sink->max - sink->body->size();
  if (len <= room) {
    sink->body->append(data, len);
    return len;
  }
  // Keep what fits and stop the transfer: returning a short count makes curl end it with
  // CURLE_WRITE_ERROR, which `send` then reads as a cut, not as a failure.
  sink->body->append(data, room);
  sink->cut = true;
  return 0;
}

// "Name: value", or "Name;" which is curl's way to send a header with an empty value (a bare
// "Name:" would remove the header instead).
std::string headerLine(const std::string& name, const std::string& value) {
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

Error curlError(CURLcode rc, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return Error(detail);
  return Error(curl_easy_strerror(rc));
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  (void)globalInit();
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (const CURLcode rc = globalInit(); rc != CURLE_OK) return curlError(rc, nullptr);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return curlError(CURLE_FAILED_INIT, nullptr);
  CURL* h = easy.get();

  char detail[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  Sink sink{h, &response.body, request.maxBody, request.onlyStatus};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // many threads; no SIGALRM for name look-ups
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxyList().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.onlyStatus != 0) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // curl would otherwise ask large uploads to wait for "100 Continue", a round trip (or a
    // one-second stall) that no service here needs.
    if (!addHeader("Expect:")) return curlError(CURLE_OUT_OF_MEMORY, nullptr);
  }
  for (const auto& [name, value] : request.headers) {
    if (!addHeader(headerLine(name, value))) return curlError(CURLE_OUT_OF_MEMORY, nullptr);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  const bool stoppedHere = rc == CURLE_WRITE_ERROR && (sink.cut || sink.refused);
  if (rc != CURLE_OK && !stoppedHere) return curlError(rc, detail);
  response.cut = sink.cut;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tamiro
