/*
 * Gives each test a throwaway directory and an App served on loopback. The constructor fills in
 * the App completely before its endpoint opens; a failure to open aborts the test program.
 */
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/fs.hpp"

namespace tamiro::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamiro-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Service::Service(const std::function<void(Config&)>& configure, std::chrono::milliseconds clientTimeout,
                 Limits limits)
    : app_(std::make_unique<App>(clientTimeout)) {
  app_->limits = limits;
  app_->cfg.listen = *parseListen("127.0.0.1:0");
  app_->cfg.micMode = MicMode::off;
  // Runs after the defaults, so a test can replace them, and before the endpoint opens with the
  // result.
  if (configure) configure(app_->cfg);
  app_->dir = dir_.path();
  app_->configPath = fs::join(dir_.path(), "config.json");  // written by the tests that need one
  (void)fs::makeDirs(fs::join(dir_.path(), "history"), 0700);
  auto ep = Endpoint::listen(*app_);
  if (!ep) {
    ADD_FAILURE() << ep.error().text;
    std::abort();
  }
  endpoint_ = std::move(*ep);
  endpoint_->start();
}

Service::~Service() {
  // The endpoint was opened on a reference to the App, so it goes first.
  endpoint_->stop();
  endpoint_.reset();
  app_.reset();
}

bool Service::connected() {
  return activeNow(*app_) != nullptr;
}

}  // namespace tamiro::test
