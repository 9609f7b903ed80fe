#include "services/model_client.hpp"

#include "services/url.hpp"
#include "util/json.hpp"

namespace tamiro {

Error statusError(const std::string& url, long status) {
  // The request went out, so the URL parsed; should it not parse here, the host is left empty
  // rather than putting anything of the URL (such as a user name) into the error.
  std::string host;
  if (auto parts = parseUrl(url)) host = hostPort(*parts);
  return Error(ErrorKind::refused, "API " + host + ": HTTP " + std::to_string(status));
}

Task<Result<std::string>> postJSON(const HttpClient& client, const std::string& url,
                                  const std::string& key, const boost::json::value& payload) {
  co_return co_await postBody(client, url, key, std::string(kJsonContentType), json::write(payload));
}

HttpRequest modelRequest(std::string url, const std::string& key, const std::string& contentType, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.maxBody = kMaxModelReply;
  req.headers.emplace_back("Content-Type", contentType);
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  return req;
}

Task<Result<std::string>> postBody(const HttpClient& client, const std::string& url, const std::string& key,
                               const std::string& contentType, std::string body) {
  HttpRequest req = modelRequest(url, key, contentType, std::move(body));
  auto reply = co_await client.send(std::move(req));
  if (!reply) co_return reply.error();
  if (reply->status != kStatusOK) co_return statusError(url, reply->status);
  co_return std::move(reply->body);
}

}  // namespace tamiro
