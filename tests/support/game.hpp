// The stand-in game for tests: the game's side of the link (sim/game_client.hpp, shared with
// tamiro-sim), plus what only tests need of the endpoint: plain HTTP requests and the
// program's log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/game_client.hpp"
#include "support/game_crypto.hpp"

namespace tamiro::test {

using namespace std::chrono_literals;

using sim::Command;
using sim::GameClient;

// One HTTP request to the endpoint; returns status and body (empty status 0 when it failed).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
struct HttpReply {
  int status = 0;
  std::string body;
  std::string contentType;
  HttpHeaders headers;  // every header of the response, in order
  std::string header(const std::string& name) const;  // the first of that name, or empty
};
HttpReply httpGet(unsigned short port, const std::string& target, const std::string& method = "GET");
// The same with request headers of the test's own (Host among them: "127.0.0.1" when not
// given) and a body.
HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const HttpHeaders& headers, const std::string& body = "");

// Collects the program's log lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines();
  bool contains(const std::string& text);
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 5s);
  std::size_t count(const std::string& text);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tamiro::test
