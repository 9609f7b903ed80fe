/*
 * Splits a URL into scheme, host and port with libcurl's URL API, and joins host and port again.
 * `parseUrl` owns the parser handle and reads the parts through `part`; the first real failure
 * ends it.
 */
#include "services/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace tamiro {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An absent part is empty; every other failure is the parser's.
Result<std::string> part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  // With no flags a default port is not filled in: https without a port gives an empty one, and
  // ":8443" gives "8443".
  const CURLUcode rc = curl_url_get(u, which, &text, 0);
  if (rc == CURLUE_NO_PORT || rc == CURLUE_NO_HOST || rc == CURLUE_NO_SCHEME) return std::string();
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<UrlParts> parseUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (const CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    // This counts as success, so callers must test for an empty scheme as well as for an error.
    if (rc == CURLUE_BAD_SCHEME) return UrlParts{};
    return Error(curl_url_strerror(rc));
  }
  UrlParts parts;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return scheme.error();
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host) return host.error();
  auto port = part(u.get(), CURLUPART_PORT);
  if (!port) return port.error();
  parts.scheme = lower(std::move(*scheme));
  parts.host = std::move(*host);
  parts.port = std::move(*port);
  return parts;
}

std::string hostPort(const UrlParts& parts) {
  if (parts.port.empty()) return parts.host;
  return parts.host + ":" + parts.port;
}

}  // namespace tamiro
