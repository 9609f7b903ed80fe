/*
 * Turns a key code into an xdotool command pair and runs one of the two per press or release.
 * forCode() settles the verbs and the target once; press() and release() differ just in the verb
 * they pass to run(), which starts the tool and waits for it. Nothing here records whether the key
 * is down, so the caller must pair the calls.
 */
#include "sim/ptt_press.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>

#include "voice/child_process.hpp"
#include "voice/ptt_keys.hpp"
#include "voice/x11_keys.hpp"

namespace tamiro::sim {
namespace {

constexpr const char* kPressTool = "xdotool";
constexpr std::chrono::seconds kPressToolLimit{10};

}  // namespace

Result<PttPress> PttPress::forCode(long code) {
  const PttKey* key = pttKeyFor(code);
  if (key == nullptr) return Error("ptt_key " + std::to_string(code) + " has no key on Linux");
  // A nonzero button means a mouse button, named to xdotool by number; 0 means a keyboard key,
  // named by its first keysym.
  if (key->button != 0)
    return PttPress(std::string(key->name), "mousedown", "mouseup", std::to_string(key->button));
  return PttPress(std::string(key->name), "keydown", "keyup", keysymName(key->keysyms[0]));
}

Status PttPress::press() const { return run(down_); }
Status PttPress::release() const { return run(up_); }

Status PttPress::run(const std::string& verb) const {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    return Error("push-to-talk needs DISPLAY: the X server whose keys the service watches");
  // The pipes want a context; nothing runs on it.
  boost::asio::io_context unused;
  auto tool = ChildProcess::start(unused.get_executor(), kPressTool, {verb, what_}, ChildStreams{});
  if (!tool) return tool.error();
  // No status within the limit is an error of its own; otherwise the tool's exit status decides
  // the result.
  const std::optional<int> status = tool->waitFor(kPressToolLimit);
  if (!status) return Error(std::string(kPressTool) + " did not end");
  return exitError(*status);
}

}  // namespace tamiro::sim
