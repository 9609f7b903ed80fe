// A private X server (Xvfb) for tests, on a display number nobody uses, and xdotool to press
// and release keys and mouse buttons on it through XTEST, which the server reports as the same
// raw input events a real keyboard makes. The server ends with the object, or earlier by
// `kill` (the X server going away under a watcher). Calls are thread-safe; `useAsDisplay`
// changes this process's environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "util/result.hpp"

namespace tamiro::test {

class XServer {
 public:
  // Starts Xvfb and waits until it answers. Fails with a text that says what is missing.
  static Result<std::unique_ptr<XServer>> start();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"

  // xdotool with its arguments on this display ("keydown", "F8"); fails with its output.
  Status xdotool(const std::vector<std::string>& args);
  Status keyDown(const std::string& keysym) { return xdotool({"keydown", keysym}); }
  Status keyUp(const std::string& keysym) { return xdotool({"keyup", keysym}); }
  Status buttonDown(int button) { return xdotool({"mousedown", std::to_string(button)}); }
  Status buttonUp(int button) { return xdotool({"mouseup", std::to_string(button)}); }

  // Ends the server now.
  void kill();

 private:
  XServer() = default;
  std::string display_;
  // Our claim on the display number among the suite's tests, which start servers side by side:
  // held for the server's life.
  int claim_ = -1;
  std::optional<RunningProgram> server_;
};

// DISPLAY names `display` while this lives, and what it was before afterwards.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::optional<std::string>& display);
  ~DisplayVariable();
  DisplayVariable(const DisplayVariable&) = delete;
  DisplayVariable& operator=(const DisplayVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace tamiro::test
