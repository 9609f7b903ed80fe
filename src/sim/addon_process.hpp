// The real world add-on in place of the built-in one: its compiled scripts run in Node on the
// stand-in of the game's script module (addon/tests/host.mjs), as a child process. Each
// "scriptevent …" command the service sends is written to it as one line; each chat line the
// add-on makes the player say comes back as one JSON line and is handed to `onChat`, which
// tamiro-sim turns into a PlayerMessage event of the game.
//
// Threads: `relay` may be called from any thread (the game's network thread does); `onChat`
// runs on a reader thread of this object's own. The destructor ends the child (it sees its
// input end, and is killed if it lingers) and joins the reader, so `onChat` is not called
// after it returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.hpp"
#include "voice/child_process.hpp"

namespace tamiro::sim {

class AddonProcess {
 public:
  // One chat line of the add-on: the event's message (a "tell" carries rich text), its sender
  // and type.
  using OnChat = std::function<void(const std::string& message, const std::string& sender, const std::string& type)>;

  // How long Node may take to load the scripts before the add-on counts as not started.
  static constexpr std::chrono::seconds kStartLimit{20};

  // Starts `node <dir>/tests/host.mjs --player <player>` and waits for its ready line.
  static Result<std::unique_ptr<AddonProcess>> start(const std::string& dir, const std::string& player, OnChat onChat);
  ~AddonProcess();
  AddonProcess(const AddonProcess&) = delete;
  AddonProcess& operator=(const AddonProcess&) = delete;

  // Hands one command line to the add-on; nothing happens once the child has gone.
  void relay(const std::string& commandLine);

 private:
  AddonProcess(ChildProcess child, OnChat onChat);
  void read(std::string pending);

  ChildProcess child_;
  OnChat onChat_;
  std::mutex writeMu_;  // guards writes to the child's input and `closed_`
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace tamiro::sim
