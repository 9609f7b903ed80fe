// The service in-process for integration tests: an App with a test configuration and its
// endpoint on an ephemeral loopback port, stopped (sessions, network thread, tasks) on exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/endpoint.hpp"
#include "services/http_client.hpp"
#include "support/loop.hpp"

namespace tamiro::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Service {
 public:
  // `configure` may change the configuration before the endpoint opens. `clientTimeout`
  // replaces the HTTP client's overall limit, so that a test of a silent model service need
  // not wait the full 90 seconds; `limits` the link's, the add-on's and the endpoint's.
  explicit Service(const std::function<void(Config&)>& configure = {},
                   std::chrono::milliseconds clientTimeout = kRequestTimeout, Limits limits = {});
  ~Service();

  App& app() { return *app_; }
  unsigned short port() const { return endpoint_->port(); }
  boost::asio::any_io_executor loop() { return endpoint_->executor(); }
  Endpoint& endpoint() { return *endpoint_; }
  const std::string& dir() const { return dir_.path(); }
  bool connected();  // what /health would say

 private:
  TempDir dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Endpoint> endpoint_;
};

// Whether the program's voice gate is held and its connected game, read on the loop that owns them.
inline bool busyNow(App& app) {
  return onLoop(app.loop.get_executor(), [&app] { return app.voice.busy(); });
}
inline std::shared_ptr<Companion> activeNow(App& app) {
  return onLoop(app.loop.get_executor(), [&app] { return app.active; });
}

}  // namespace tamiro::test
