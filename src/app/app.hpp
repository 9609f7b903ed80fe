// The process record, one per process. `cfg`, `dir`, `client` and `limits` are set before
// anything starts and only read afterwards. `loop` is the one event loop: the endpoint runs it
// on its thread in service mode, the one-shot modes on the entry's. The event loop admits and
// ends game sessions; `mu` guards `active` and `admitting` because the audio thread reads
// `active` too. `busy` is atomic for the same reason.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/world_request.hpp"
#include "config/config.hpp"
#include "dialogue/companion.hpp"
#include "link/session.hpp"
#include "services/http_client.hpp"
#include "update/version.hpp"
#include "util/blocking_pool.hpp"

namespace tamiro {

inline constexpr std::string_view kVersion = kProgramVersion;
inline constexpr std::chrono::seconds kHeaderTimeout{5};
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

// The time limits of the game link, the add-on and the endpoint. The program runs with these
// values; tests shorten them so that none waits out a real limit.
struct Limits {
  LinkLimits link;
  std::chrono::milliseconds reply = kReplyTimeout;
  std::chrono::milliseconds header = kHeaderTimeout;
};

struct App {
  // `clientTimeout` is the HTTP client's overall limit per request; tests shorten it.
  explicit App(std::chrono::milliseconds clientTimeout = kRequestTimeout)
      : client(loop.get_executor(), clientTimeout) {}

  Config cfg;
  std::string dir;
  Limits limits;

  std::atomic<bool> busy{false};  // an answer or a listen command runs
  BlockingPool blocking;          // the microphone and the player

  std::mutex mu;                      // guards `active` and `admitting`
  std::shared_ptr<Companion> active;  // the one connected game, or none
  bool admitting = false;             // a /ws handshake is under way (it will become `active`)

  // After everything the loop's tasks use: tasks still suspended when the App goes are
  // destroyed with the loop, and find all of it still there.
  boost::asio::io_context loop{1};
  // On `loop`, and destroyed before it; its calls under way end then.
  HttpClient client;

  // The audio loop, for the life of the process; stopped and joined by the endpoint's stop.
  // Last, so that it has ended before the client and the loop it calls into go.
  std::jthread audio;

  DialogueContext dialogue() {
    return DialogueContext{cfg, dir, client, busy, blocking, limits.reply};
  }
};

}  // namespace tamiro
