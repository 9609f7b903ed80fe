// The game's messages on a plain link: the packet decoder and the chat-event handler.
//
// Attacker controls: every byte of every message the game (or anything that reached the
// loopback port and passed admission) sends, one message per input, on one long-lived session.
// Must never happen: a crash or undefined behaviour; a body that is not the exact JSON of its
// member; a question or reply that did not come from the message (longer than it, or empty);
// more than one question from one message; a task started or the question queue growing
// without bound.
#include <cstdint>

#include "session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tamiro::fuzz::SessionHarness harness;
  harness.deliver(tamiro::fuzz::bytes(data, size));
  return 0;
}
