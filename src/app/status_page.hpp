// The status page: a page of the program's own at / on the endpoint's address, its script and
// style, a live feed of the program's events (/events, Server-Sent Events), the settings
// (/settings) and the service check (/check).
//
// A page elsewhere in the same browser can reach a loopback service, so: only requests whose
// Host is the address the endpoint listens on, or localhost with its port, are served (a name
// rebound to 127.0.0.1 by another site does not pass); every change is a POST carrying the
// token that this process gave its own page, compared in constant time, with an Origin, when
// there is one, equal to the page's own; no CORS headers are sent, so no other page can read an
// answer; and the Content-Security-Policy lets the page load nothing but the program's own
// resources.
//
// Lives with the endpoint, on the loop; each request is served on its connection's coroutine.
// The feed holds its connection until the page goes or the endpoint stops; a check waits on the
// model services (bounded by the HTTP client's limit).
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings_form.hpp"
#include "util/coro.hpp"

namespace tamiro {

struct App;

// The header that carries the token of a change.
inline constexpr std::string_view kTokenHeader = "X-Tamiro-Token";

class StatusPage {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // `address` is where the endpoint listens (HOST:PORT, the port bound).
  StatusPage(App& app, const std::string& address, unsigned short port);
  ~StatusPage();

  // Whether `path` is one of the page's.
  static bool handles(std::string_view path);
  // Answers one request for the page; true when the connection stays open for another.
  Task<bool> serve(boost::beast::tcp_stream& stream, const Request& req);

 private:
  bool hostAllowed(const Request& req) const;
  bool changeAllowed(const Request& req) const;
  Task<bool> feed(boost::beast::tcp_stream& stream);
  Task<std::string> check();
  std::string saveSettings(const std::string& body);
  void noteService();

  App& app_;
  std::vector<std::string> hosts_;  // the Host values served
  std::string token_;
  SettingsForm settings_;
  bool checking_ = false;
};

}  // namespace tamiro
