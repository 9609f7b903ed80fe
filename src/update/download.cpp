#include "update/download.hpp"

#include "services/url.hpp"

namespace tamiro {
namespace {

constexpr long kStatusOK = 200;

}  // namespace

Status checkUpdateURL(const std::string& url) {
  auto parts = parseUrl(url);
  if (!parts) return parts.error();
  if (parts->scheme != "http" && parts->scheme != "https") return Error(kUpdateNotHTTP);
  return {};
}

Result<std::string> download(const HttpClient& client, const std::string& url, std::size_t limit) {
  if (auto s = checkUpdateURL(url); !s) return s.error();

  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.maxBody = limit + 1;  // one byte past the limit tells "too big" from "exactly the limit"
  // An error page is not downloaded (it may be as long as an archive, or break off): its
  // status is all that is reported.
  req.onlyStatus = kStatusOK;
  auto reply = client.send(req);
  if (!reply) return reply.error();
  if (reply->status != kStatusOK) return Error("update HTTP " + std::to_string(reply->status));
  if (reply->body.size() > limit) return Error(kUpdateTooBig);
  return std::move(reply->body);
}

}  // namespace tamiro
