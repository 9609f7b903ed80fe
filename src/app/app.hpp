// The process record: one per process, shared by every task. `cfg`, `dir` and `client` are set
// before any task starts and only read afterwards; `mu` guards `active` only; `busy` is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/config.hpp"
#include "services/http_client.hpp"
#include "update/version.hpp"
#include "util/tasks.hpp"

namespace tamiro {

class Session;

inline constexpr std::string_view kVersion = kProgramVersion;

struct App {
  Config cfg;
  std::string dir;
  HttpClient client;

  std::mutex mu;                    // guards `active` and `admitting`
  std::shared_ptr<Session> active;  // the one connected game, or none
  bool admitting = false;           // a /ws handshake is under way (it will become `active`)

  std::atomic<bool> busy{false};  // an answer or a listen command runs

  // Threads of the process's blocking tasks. Declared last: destroyed (joined) first.
  Tasks tasks;
};

}  // namespace tamiro
