#include "update/download.hpp"

#include "services/url.hpp"

namespace tamiro {

Status checkUpdateURL(const std::string& url) {
  auto parts = parseUrl(url);
  if (!parts) return parts.error();
  if (parts->scheme != "http" && parts->scheme != "https") return Error(kUpdateNotHTTP);
  return {};
}

Task<Result<std::string>> download(const HttpClient& client, const std::string& url, std::size_t limit) {
  if (auto s = checkUpdateURL(url); !s) co_return s.error();

  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.maxBody = limit + 1;  // one byte past the limit tells "too big" from "exactly the limit"
  // An error page is not downloaded (it may be as long as an archive, or break off): its
  // status is all that is reported.
  req.onlyStatus = kStatusOK;
  auto reply = co_await client.send(std::move(req));
  if (!reply) co_return reply.error();
  if (reply->status != kStatusOK) co_return Error("update HTTP " + std::to_string(reply->status));
  if (reply->body.size() > limit) co_return Error(kUpdateTooBig);
  co_return std::move(reply->body);
}

}  // namespace tamiro
