/*
 * Gives tests a blocking HTTP client for the local endpoint and a recorder for log lines. Each
 * request opens its own connection and reports failure through a status of 0 instead of throwing
 * on network errors. LogCapture installs itself as the log's capture handler, stores lines under a
 * mutex and wakes waiting tests as they arrive.
 */
#include "support/game.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/log.hpp"

namespace tamiro::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace

HttpReply httpGet(unsigned short port, const std::string& target, const std::string& method) {
  return httpRequest(port, method, target, {});
}

// Names compare without regard to case, so "content-type" finds "Content-Type".
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return "";
}

HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const HttpHeaders& headers, const std::string& body) {
  HttpReply reply;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // The reply is still untouched here, so the caller sees status 0; a failed write returns the
  // same way.
  if (ec) return reply;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  // set() replaces a field of the same name, so a Host given by the test displaces the default
  // above, and of two equal names the last one wins.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.keep_alive(false);
  if (!body.empty()) {
    req.body() = body;
    // Sets Content-Length from the body; it has to follow the assignment of the body.
    req.prepare_payload();
  }
  http::write(stream, req, ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec && ec != http::error::end_of_stream) return reply;
  reply.status = res.result_int();
  reply.body = res.body();
  reply.contentType = std::string(res[http::field::content_type]);
  // Repeated headers stay separate entries, while header() returns the first.
  for (const auto& field : res) reply.headers.emplace_back(field.name_string(), field.value());
  return reply;
}

LogCapture::LogCapture() {
  log::setCapture([this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  });
}

// The handler holds a pointer to this object, so it is removed before the members go.
LogCapture::~LogCapture() { log::setCapture({}); }

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& text) { return count(text) > 0; }

std::size_t LogCapture::count(const std::string& text) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counts whole-line matches only: "connected" does not match a line "game connected".
  for (const auto& l : lines_) n += l == text;
  return n;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Scans from the first captured line each time, so a line logged before the call counts too.
  // Returns false on timeout.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (l == text) return true;
    return false;
  });
}

}  // namespace tamiro::test
